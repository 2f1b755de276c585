// The page in a live mesh whose agents carry out work: a carried-out action
// says that it started and then how it ended, read from its own log entry;
// a hub offers no Mount and says why; the target select tells which hosts
// only record what they are asked and which have no agent online.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  agentApi, api, expectNoAxeViolations, launchBrowser, markRows, openPage, row, rowsMarked, sleep, startServer,
  waitForToast,
} from './harness.mjs';

const TOKEN = '9c1e4b7a2f6d80e3a5b9c2d4e6f81a0b';
const LAPTOP = "Pelloran's laptop (Windows)";
const WSL = 'Laptop WSL2 / Orvane Desktop';
const HUB = 'laptop:05e3:0610';
const CH340 = 'workcell-rpi-001:1a86:7523';
const HUB_REASON = 'a USB hub cannot be exported';

const board = (pid, extra = {}) => ({ vid: 0x2e8a, pid, name: `RP2 Boot ${pid}`, serial: `E66${pid}`,
  class: 'USB device', bus_id: `2-${pid}`, mounted_on: null, ...extra });
const boardId = (pid) => `laptop:2e8a:${String(pid).padStart(4, '0')}`;
const hub = { vid: 0x05e3, pid: 0x0610, name: 'USB2.1 Hub', serial: null, class: 'Hub', bus_id: '2-1',
  mounted_on: null };

function reporter(server) {
  return async (hostId, executes, devices = [], intervalMs = 60000) => {
    const r = await agentApi(server.base, TOKEN, 'POST', 'agents/report',
      { host_id: hostId, interval_ms: intervalMs, executes, devices });
    assert.equal(r.status, 200, r.text);
  };
}

// Plays the agents of `hosts` until the log entry has its outcome: every
// step handed out ends as `decide(step)` says ({status, exit_status, output}).
async function playAgents(server, entryId, hosts, decide) {
  const agent = (method, path, body) => agentApi(server.base, TOKEN, method, path, body);
  for (const end = Date.now() + 10000; Date.now() < end; await sleep(50)) {
    const entry = await api(server.base, 'GET', `log?entry_id=${entryId}`);
    assert.equal(entry.status, 200, entry.text);
    if (entry.body.outcome !== 'running') return entry.body;
    for (const host of hosts) {
      const work = await agent('GET', `agents/work?host_id=${host}&wait=0`);
      assert.equal(work.status, 200, work.text);
      for (const step of work.body.steps) {
        const r = await agent('POST', 'agents/outcome', { host_id: host, step_id: step.id, ...decide(step) });
        assert.equal(r.status, 200, r.text);
      }
    }
  }
  assert.fail(`entry ${entryId} has no outcome`);
}

// Clicks a row's control and returns the entry id that the action's answer carries.
async function clickAndAnswer(page, control, path) {
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === `/${path}` &&
    r.request().method() === 'POST');
  await control.click();
  const res = await answered;
  assert.equal(res.status(), 200, await res.text());
  return (await res.json()).entry_id;
}

async function pickAndMount(page, deviceId, target) {
  await row(page, deviceId).locator('select.target').selectOption(target);
  return clickAndAnswer(page, row(page, deviceId).locator('button.mountbtn'), 'mount');
}

const done = () => ({ status: 'done', exit_status: 0, output: 'ok\n' });
// The first step handed out fails with `output`; the plan stops there.
const failWith = (output) => () => ({ status: 'failed', exit_status: 1, output });

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

describe('toasts of actions that agents carry out', () => {
  let server;
  before(async () => {
    server = await startServer({ demo: false, env: { TAVRIX_USB_AGENT_TOKEN: TOKEN } });
    const report = reporter(server);
    await report('laptop', true, [3, 4, 5, 6].map((pid) => board(pid)));
    await report('laptop-wsl2', true);
    await report('workcell-rpi-001', false, [{ vid: 0x1a86, pid: 0x7523, name: 'CH340 serial', serial: null,
      class: 'CDC serial', bus_id: '1-1.2', mounted_on: null }]);
  });
  after(async () => { await server?.stop(); });

  const mounts = [
    { pid: 3, decide: done, end: 'done', err: false },
    {
      pid: 4,
      // The last line that says something, whatever ends the output; text, never markup.
      decide: failWith('usbipd: error: There is no device with busid 2-4.\n<b>check</b> the "cable" & port \r\n  \n\n'),
      end: 'failed: <b>check</b> the "cable" & port',
      err: true,
    },
    { pid: 5, decide: failWith(''), end: 'failed', err: true },
    { pid: 6, decide: failWith('\n   \n'), end: 'failed', err: true },
  ];
  for (const m of mounts) {
    it(`says that a mount started, then "${m.end}"`, async () => {
      const { context, page } = await openPage(browser, server.base + '/');
      try {
        const what = `mount of RP2 Boot ${m.pid} → ${WSL}`;
        const entryId = await pickAndMount(page, boardId(m.pid), 'laptop-wsl2');
        assert.equal(typeof entryId, 'number');
        await waitForToast(page, `${what} started`);
        const entry = await playAgents(server, entryId, ['laptop'], m.decide);
        assert.equal(entry.outcome, m.end.split(':')[0]);
        await waitForToast(page, `${what} ${m.end}`, m.err);
        assert.equal(await page.$$eval('#toast *', (els) => els.length), 0, 'the toast holds text alone');
      } finally {
        await context.close();
      }
    });
  }

  it('follows an unmount and the device operations the same way, each with its own words', async () => {
    const { context, page } = await openPage(browser, server.base + '/');
    try {
      // The board of the done mount above stands mounted on the WSL2.
      const rp = row(page, boardId(3));
      await rp.locator('button.mountbtn.un').waitFor();
      const name = 'RP2 Boot 3';
      const cases = [
        { control: 'button[data-op="class_override"]', path: 'class-override', what: `class override of ${name}`,
          decide: done, end: 'done', err: false },
        { control: 'button[data-op="test"]', path: 'test', what: `test of ${name}`,
          decide: failWith('enumerate: ok\necho: no answer in 2 s\n'), end: 'failed: echo: no answer in 2 s',
          err: true },
        { control: 'button[data-op="reset"]', path: 'reset', what: `reset of ${name}`, decide: done, end: 'done',
          err: false },
        { control: 'button.mountbtn.un', path: 'unmount', what: `unmount of ${name}`, decide: done, end: 'done',
          err: false },
      ];
      for (const c of cases) {
        await rp.locator(`${c.control}:not([disabled])`).waitFor();
        const entryId = await clickAndAnswer(page, rp.locator(c.control), c.path);
        assert.equal(typeof entryId, 'number', c.what);
        await waitForToast(page, `${c.what} started`);
        await playAgents(server, entryId, ['laptop', 'laptop-wsl2'], c.decide);
        await waitForToast(page, `${c.what} ${c.end}`, c.err);
      }
      await rp.locator('select.target').waitFor();
    } finally {
      await context.close();
    }
  });

  it('shows the refusal of another action on the busy device as an error toast, and still the outcome', async () => {
    const { context, page } = await openPage(browser, server.base + '/');
    try {
      const what = `mount of RP2 Boot 4 → ${WSL}`;
      const entryId = await pickAndMount(page, boardId(4), 'laptop-wsl2');
      await waitForToast(page, `${what} started`);
      // The row shows the mount while its steps wait for the agent.
      const unmount = row(page, boardId(4)).locator('button.mountbtn.un');
      await unmount.click();
      await page.waitForFunction(() => {
        const t = document.getElementById('toast');
        return t.classList.contains('show') && t.classList.contains('err');
      });
      assert.match(await page.textContent('#toast'),
        /^laptop:2e8a:0004 has a mount running since \d+ s; wait for its outcome$/);
      await playAgents(server, entryId, ['laptop'], failWith('usbipd: error: busy\n'));
      await waitForToast(page, `${what} failed: usbipd: error: busy`, true);
    } finally {
      await context.close();
    }
  });

  it('keeps the toast of an action that is only recorded, and follows nothing', async () => {
    const { context, page, requests } = await openPage(browser, server.base + '/');
    try {
      // Nobody carries out the Pi's work, and this dashboard was not started with --execute.
      const mountAnswer = await pickAndMount(page, CH340, 'this-container');
      assert.equal(mountAnswer, undefined);
      await waitForToast(page, 'mounted → this-container');
      await row(page, CH340).locator('button.mountbtn.un').waitFor();
      const opAnswer = page.waitForResponse((res) => res.url().endsWith('/test'));
      await row(page, CH340).locator('button[data-op="test"]').click();
      const body = await (await opAnswer).json();
      assert.equal(body.entry_id, undefined);
      await waitForToast(page, `test: ${body.command}`);
      await row(page, CH340).locator('button.mountbtn.un').click();
      await waitForToast(page, 'unmounted');
      await sleep(1000);
      assert.deepEqual(requests.filter((q) => q.includes('entry_id')), []);
    } finally {
      await context.close();
    }
  });
});

describe('an action whose entry the dashboard no longer knows', () => {
  it('says that its outcome is unknown once the restarted dashboard answers 404', async () => {
    let server = await startServer({ demo: false, env: { TAVRIX_USB_AGENT_TOKEN: TOKEN } });
    const { context, page } = await openPage(browser, server.base + '/');
    try {
      await reporter(server)('laptop', true, [board(3)]);
      await row(page, boardId(3)).waitFor();
      await pickAndMount(page, boardId(3), 'laptop-wsl2');
      await waitForToast(page, `mount of RP2 Boot 3 → ${WSL} started`);

      // The dashboard restarts before any agent took a step: for a moment
      // nothing answers, then the new one has never heard of the entry.
      const { port } = server;
      await server.stop();
      await sleep(700);
      server = await startServer({ demo: false, port, env: { TAVRIX_USB_AGENT_TOKEN: TOKEN } });
      await page.waitForFunction((t) => {
        const el = document.getElementById('toast');
        return el.classList.contains('show') && el.classList.contains('err') && el.textContent === t;
      }, `mount of RP2 Boot 3 → ${WSL}: outcome unknown, look at the device`, { timeout: 10000 });
    } finally {
      await context.close();
      await server.stop();
    }
  });
});

// The mount control of a row as a person meets it.
function mountControl(page, deviceId) {
  return row(page, deviceId).locator('.mountctl').evaluate((ctl) => {
    const btn = ctl.querySelector('button.mountbtn');
    const wrap = btn.parentElement === ctl ? null : btn.parentElement;
    return {
      options: [...ctl.querySelectorAll('select.target option')].map((o) => o.textContent),
      disabled: btn.disabled,
      tip: (wrap ?? btn).getAttribute('data-tooltip'),
      wrapped: wrap !== null,
    };
  });
}

describe('the Mount of a hub', () => {
  let server;
  before(async () => {
    server = await startServer({ demo: false, env: { TAVRIX_USB_AGENT_TOKEN: TOKEN } });
    await reporter(server)('laptop', true, [hub, board(3)]);
  });
  after(async () => { await server?.stop(); });

  it('is disabled and says why on hover, and nothing is sent', async () => {
    const { context, page, requests } = await openPage(browser, server.base + '/');
    try {
      const hubCtl = await mountControl(page, HUB);
      assert.deepEqual({ disabled: hubCtl.disabled, tip: hubCtl.tip, wrapped: hubCtl.wrapped },
        { disabled: true, tip: HUB_REASON, wrapped: true });
      const boardCtl = await mountControl(page, boardId(3));
      assert.deepEqual({ disabled: boardCtl.disabled, wrapped: boardCtl.wrapped }, { disabled: false, wrapped: false });

      await row(page, HUB).locator('select.target').selectOption('laptop-wsl2');
      await row(page, HUB).locator('.tipwrap').hover();
      await page.waitForFunction((t) => {
        const tip = document.getElementById('tip');
        return tip.classList.contains('show') && tip.textContent === t;
      }, HUB_REASON);
      await row(page, HUB).locator('.tipwrap').click({ force: true });
      await sleep(300);
      assert.deepEqual(requests.filter((r) => r.startsWith('POST') && r.endsWith('/mount')), []);
      assert.equal(await page.$eval('#toast', (t) => t.classList.contains('show')), false);
    } finally {
      await context.close();
    }
  });

  it('tells the keyboard and a screen reader why', async () => {
    const { context, page } = await openPage(browser, server.base + '/');
    try {
      const cdp = await context.newCDPSession(page);
      const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
      async function heard(selector) {
        const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
        const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
        return { name: nodes[0].name?.value ?? '', description: nodes[0].description?.value ?? '' };
      }
      const hubRow = `#rows tr:has(select[id="cls-${HUB}"])`;
      assert.deepEqual(await heard(`${hubRow} button.mountbtn`), { name: 'Mount', description: HUB_REASON });

      // Tab from the target select stops on the wrapper, which shows its tooltip at once.
      await page.focus(`${hubRow} select.target`);
      await page.keyboard.press('Tab');
      const focused = () => page.evaluate(() => document.activeElement.className);
      assert.equal(await focused(), 'tipwrap');
      const tip = () => page.evaluate(() => {
        const t = document.getElementById('tip');
        return t.classList.contains('show') ? t.textContent : null;
      });
      assert.equal(await tip(), HUB_REASON);
      assert.deepEqual(await heard(`${hubRow} .tipwrap`), { name: 'Mount', description: HUB_REASON });
      assert.equal(await page.$eval(`${hubRow} .tipwrap`, (w) => getComputedStyle(w).outlineStyle), 'solid');

      // Escape hides it; Tab moves on and leaves it hidden.
      await page.keyboard.press('Escape');
      assert.equal(await tip(), null);
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Tab');
      assert.equal(await tip(), HUB_REASON);
      await page.keyboard.press('Tab');
      assert.notEqual(await focused(), 'tipwrap');
      assert.equal(await tip(), null);
      assert.equal(await page.locator('[aria-describedby="tip"]').count(), 0);
    } finally {
      await context.close();
    }
  });
});

describe('marks of the target hosts', () => {
  async function optionsShow(page, want) {
    let got;
    for (const end = Date.now() + 10000; Date.now() < end; await sleep(100)) {
      got = (await mountControl(page, boardId(3))).options;
      if (JSON.stringify(got) === JSON.stringify(want)) return;
    }
    assert.deepEqual(got, want);
  }

  it('follow what the agents of the newest GET agents say, and leave the toast\'s label unmarked', async () => {
    const server = await startServer({ demo: false, env: { TAVRIX_USB_AGENT_TOKEN: TOKEN } });
    const report = reporter(server);
    try {
      await report('laptop', true, [board(3)]);
      await report('laptop-wsl2', false);
      const { context, page } = await openPage(browser, server.base + '/');
      try {
        // The laptop carries out its work, its WSL2 only records, the Azure
        // hosts never reported; this container is never marked.
        await optionsShow(page, [`${LAPTOP} (native)`, `${WSL} (records only)`, 'This cloud container',
          'Azure VM desktop (Windows) (offline) — unavailable', 'Azure VM WSL2 / OD-on-VM (offline)']);

        // Answers of GET agents that change no mark leave the rows alone (a
        // redraw would close an open select): two of its polls, a heartbeat between.
        // A redraw already under way when the options first showed (a slow
        // machine's) is let finish first.
        await sleep(1200);
        await markRows(page);
        await sleep(2200);
        await report('laptop-wsl2', false);
        await sleep(2200);
        assert.equal(await rowsMarked(page), true);

        // The changes come with the agents' reports, not the rows' state.
        await report('laptop-wsl2', true);
        await report('azure-wsl2', false);
        await optionsShow(page, [`${LAPTOP} (native)`, WSL, 'This cloud container',
          'Azure VM desktop (Windows) (offline) — unavailable', 'Azure VM WSL2 / OD-on-VM (records only)']);
        // Its agent stops after a report of a one-second interval: three
        // silent intervals and the Azure WSL2 is offline again.
        await report('azure-wsl2', false, [], 1000);
        await optionsShow(page, [`${LAPTOP} (native)`, WSL, 'This cloud container',
          'Azure VM desktop (Windows) (offline) — unavailable', 'Azure VM WSL2 / OD-on-VM (offline)']);

        // A mount onto a records-only host that the laptop's agent carries
        // out: its toast names the target as the server does.
        await report('laptop-wsl2', false);
        await optionsShow(page, [`${LAPTOP} (native)`, `${WSL} (records only)`, 'This cloud container',
          'Azure VM desktop (Windows) (offline) — unavailable', 'Azure VM WSL2 / OD-on-VM (offline)']);
        const entryId = await pickAndMount(page, boardId(3), 'laptop-wsl2');
        assert.equal(typeof entryId, 'number');
        await waitForToast(page, `mount of RP2 Boot 3 → ${WSL} started`);
        await playAgents(server, entryId, ['laptop'], done);
        await waitForToast(page, `mount of RP2 Boot 3 → ${WSL} done`);

      } finally {
        await context.close();
      }
    } finally {
      await server.stop();
    }
  });

  it('are not shown in demo mode', async () => {
    const server = await startServer({ demo: true });
    try {
      const { context, page, requests } = await openPage(browser, server.base + '/');
      try {
        // GET agents has been asked (and answered 404) well before the look.
        const asked = `GET ${server.base}/agents`;
        for (const end = Date.now() + 5000; !requests.includes(asked) && Date.now() < end;) await sleep(50);
        assert.ok(requests.includes(asked), 'GET agents asked');
        await sleep(500);
        assert.deepEqual((await mountControl(page, boardId(3))).options, [`${LAPTOP} (native)`, WSL,
          'This cloud container', 'Azure VM desktop (Windows) — unavailable', 'Azure VM WSL2 / OD-on-VM']);
      } finally {
        await context.close();
      }
    } finally {
      await server.stop();
    }
  });
});

describe('a device mounted through the relay', () => {
  it('shows a relay icon the keyboard reaches, titled with what it moved, and only on that device', async () => {
    const server = await startServer({ demo: true });
    try {
      // A live snapshot in which one board is mounted through an open relay.
      const snap = (await api(server.base, 'GET', 'state')).body;
      snap.demo = false;
      const relayed = 'laptop:2e8a:0003';
      snap.devices.find((d) => d.id === relayed).mounted_on = 'this-container';
      let moved = 1500000 + 2000;
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      try {
        const page = await context.newPage();
        await page.route('**/state', (route) => route.fulfill({ json: { ...snap, state_ts: moved } }));
        await page.route('**/routes', (route) => route.fulfill({ json: { routes: [] } }));
        await page.route('**/relays', (route) => route.fulfill({
          json: { relays: [
            { bus_id: '2-4', bytes_down: moved - 2000, bytes_up: 2000, device_id: relayed, relay_id: 'r1',
              since_ms: 1, source_host: 'laptop', state: 'open', target_host: 'this-container' },
            // Closing or opening relays carry nothing yet: no icon for them.
            { bus_id: '2-1', bytes_down: 5, bytes_up: 5, device_id: 'laptop:0483:374b', relay_id: 'r2',
              since_ms: 2, source_host: 'laptop', state: 'closing', target_host: 'this-container' },
          ] },
        }));
        await page.goto(server.base + '/');
        const icon = row(page, relayed).locator('button.relay');
        await icon.waitFor();
        assert.equal(await icon.getAttribute('title'), "through the dashboard's relay: 1.4 MiB moved");
        assert.equal(await icon.getAttribute('aria-label'), "through the dashboard's relay: 1.4 MiB moved");
        assert.equal(await page.locator('#rows button.relay').count(), 1, 'one icon, on the relayed device alone');
        // The keyboard reaches it: Tab from the control before it lands on it.
        await icon.focus();
        assert.equal(await page.evaluate(() => document.activeElement.className), 'relay');
        await expectNoAxeViolations(page, 'a row with a relay icon');
        // What it moved grows: the title follows.
        moved = 3 * 1024 * 1024 * 1024;
        await page.waitForFunction(() => document.querySelector('#rows button.relay')?.title ===
          "through the dashboard's relay: 3.0 GiB moved", null, { timeout: 10000 });
      } finally {
        await context.close();
      }
    } finally {
      await server.stop();
    }
  });
});
