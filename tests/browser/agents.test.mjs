// What the agents of other hosts do, seen by an open page: the devices that
// they report appear and vanish without a click, and heartbeats do not redraw
// the table; the strip above the table tells which hosts report and which
// carry out work; the action log follows each mount that they carry out,
// step by step, with each step's output in a popover.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  agentApi, api, expectNoAxeViolations, launchBrowser, markRows, openPage, row, rowsMarked, sleep, startServer,
} from './harness.mjs';

const TOKEN = '3f9a0c1b2d4e5f60718293a4b5c6d7e8';
const CH340 = 'workcell-rpi-001:1a86:7523';

// The Pi's agent reporting one serial adapter behind its hub.
async function report(base, intervalMs) {
  const res = await fetch(base + '/agents/report', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${TOKEN}` },
    body: JSON.stringify({
      host_id: 'workcell-rpi-001',
      interval_ms: intervalMs,
      devices: [{ vid: 0x1a86, pid: 0x7523, name: 'CH340 serial', serial: null, class: 'CDC serial',
        bus_id: '1-1.2', mounted_on: null }],
    }),
    signal: AbortSignal.timeout(5000),
  });
  assert.equal(res.status, 200, await res.text());
}

describe('devices reported by agents', () => {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser();
    server = await startServer({ demo: false, env: { TAVRIX_USB_AGENT_TOKEN: TOKEN } });
  });
  after(async () => {
    await server?.stop();
    await browser?.close();
  });

  it('appear while the page is open, stay through heartbeats and vanish when the agent stops', async () => {
    const { context, page } = await openPage(browser, server.base + '/');
    try {
      assert.equal(await row(page, CH340).count(), 0);
      await report(server.base, 1000);
      await row(page, CH340).waitFor({ timeout: 3000 });
      const cells = await row(page, CH340).locator('td').allTextContents();
      assert.match(cells[0], /CH340 serial/);
      assert.equal(cells[1], '1A86:7523');
      assert.match(cells[4], /Workcell rpi-001/);

      // The same report again changes nothing: the drawn rows stay.
      await markRows(page);
      await report(server.base, 1000);
      await sleep(700);
      await report(server.base, 1000);
      await sleep(700);
      assert.equal(await rowsMarked(page), true);

      // Three intervals without a report and the row goes.
      await row(page, CH340).waitFor({ state: 'detached', timeout: 6000 });
      assert.equal(await rowsMarked(page), false);
    } finally {
      await context.close();
    }
  });
});

const LAPTOP = "Pelloran's laptop (Windows)";
const OWN_CHIP = { label: 'This cloud container', state: 'online', online: true, exec: null, age: null,
  tip: "The dashboard's own machine: it needs no agent." };
const LABELS = [LAPTOP, 'Laptop WSL2 / Orvane Desktop', 'Azure VM desktop (Windows)', 'Azure VM WSL2 / OD-on-VM',
  'Workcell rpi-001'];

// The strip as a person reads it, host by host.
function readStrip(page) {
  return page.evaluate(() => ({
    hidden: document.getElementById('agents').hidden,
    shown: document.getElementById('agents').getBoundingClientRect().height > 0,
    hosts: [...document.querySelectorAll('#agentlist > li')].map((li) => {
      const part = (sel) => li.querySelector(sel)?.textContent ?? null;
      return {
        label: part('.agent-label'),
        state: part('.agent-state'),
        online: li.classList.contains('online'),
        exec: part('.agent-exec'),
        age: part('.agent-age'),
        tip: li.getAttribute('data-tooltip'),
      };
    }),
  }));
}

describe('the strip of reporting hosts', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  for (const demo of [true, false]) {
    it(`is not shown while reports are off (${demo ? 'demo' : 'live'}), and GET agents is not asked again and again`,
      async () => {
        const server = await startServer({ demo });
        const { context, page, requests } = await openPage(browser, server.base + '/');
        try {
          await sleep(4500);
          assert.deepEqual(await readStrip(page), { hidden: true, shown: false, hosts: [] });
          assert.deepEqual(requests.filter((r) => r.endsWith('/agents')), [`GET ${server.base}/agents`]);
        } finally {
          await context.close();
          await server.stop();
        }
      });
  }

  it('lists the hosts that may report: online or offline, who carries out, the age of the last report', async () => {
    let server = await startServer({ demo: false, env: { TAVRIX_USB_AGENT_TOKEN: TOKEN } });
    const { context, page } = await openPage(browser, server.base + '/', { clock: true });
    try {
      await page.waitForFunction(() => document.querySelectorAll('#agentlist > li').length === 6);
      let strip = await readStrip(page);
      assert.equal(strip.shown, true);
      // The dashboard's own machine first: it needs no agent.
      assert.deepEqual(strip.hosts, [OWN_CHIP, ...LABELS.map((label) => ({
        label, state: 'offline', online: false, exec: null, age: null, tip: "No report from this host's agent yet.",
      }))]);

      const report = async (host, body) => assert.equal(
        (await agentApi(server.base, TOKEN, 'POST', 'agents/report', { host_id: host, devices: [], ...body })).status, 200);
      await report('laptop', { interval_ms: 60000, executes: true });
      await report('workcell-rpi-001', { interval_ms: 60000 });
      // Says it carries out work, then falls silent: offline, and so carries nothing out.
      await report('azure-vm', { interval_ms: 1000, executes: true });
      await page.waitForFunction(() => {
        const li = document.querySelectorAll('#agentlist > li');
        return li.length === 6 && li[1].classList.contains('online') && li[5].classList.contains('online') &&
          !li[3].classList.contains('online') && li[3].querySelector('.agent-age') !== null;
      }, null, { timeout: 10000 });

      strip = await readStrip(page);
      assert.deepEqual(strip.hosts.shift(), OWN_CHIP);
      const ages = strip.hosts.map((h) => h.age);
      for (const i of [0, 2, 4]) assert.match(ages[i], /^\d+ s ago$/, LABELS[i]);
      assert.deepEqual(strip.hosts.map(({ age, ...h }) => h), [
        { label: LAPTOP, state: 'online', online: true, exec: 'carries out',
          tip: 'Reports every 60 s, 0 devices. Its agent carries out the mounts and unmounts that involve it.' },
        { label: LABELS[1], state: 'offline', online: false, exec: null, tip: "No report from this host's agent yet." },
        { label: LABELS[2], state: 'offline', online: false, exec: null,
          tip: 'Its agent has stopped reporting; its devices are left out.' },
        { label: LABELS[3], state: 'offline', online: false, exec: null, tip: "No report from this host's agent yet." },
        { label: LABELS[4], state: 'online', online: true, exec: null, tip: 'Reports every 60 s, 0 devices.' },
      ]);

      // The ages move on with the page's clock, from the time of each report.
      const agents = (await api(server.base, 'GET', 'agents')).body.agents;
      const laptopAt = agents[0].last_report_ms;
      const cases = [
        { after: 42_000, laptop: /^4[23] s ago$/ },
        { after: 5 * 60_000 + 10_000, laptop: /^5 min ago$/ },
        { after: 3 * 3600_000 + 60_000, laptop: /^3 h ago$/ },
        { after: 3 * 86400_000 + 60_000, laptop: /^3 d ago$/ },
      ];
      for (const c of cases) {
        await page.clock.pauseAt(laptopAt + c.after);
        await page.clock.runFor(1000);   // a tick of the ages at the latest
        const hosts = (await readStrip(page)).hosts;
        assert.match(hosts[1].age, c.laptop, `${c.after} ms after the report`);
        assert.equal(hosts[1].state, 'online', 'the server, not the page, says who is online');
      }
      await page.clock.resume();

      // The dashboard back without reports: the strip goes.
      const { port } = server;
      await server.stop();
      server = await startServer({ demo: false, port });
      await page.waitForFunction(() => document.getElementById('agents').hidden, null, { timeout: 10000 });
      assert.equal((await readStrip(page)).shown, false);
    } finally {
      await context.close();
      await server.stop();
    }
  });
});

describe("the dashboard's own machine in the strip and who started a carried-out entry", () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  it('says the own machine carries out under --execute, and a log row its time, device and "by route"', async () => {
    const server = await startServer({ demo: false, env: { TAVRIX_USB_AGENT_TOKEN: TOKEN, TAVRIX_USB_EXECUTE: 'true' } });
    const agent = (method, path, body) => agentApi(server.base, TOKEN, method, path, body);
    const board = { vid: 0x2e8a, pid: 3, name: 'RP2 Boot', serial: 'E660C0D1C7332A28', class: 'USB device',
      bus_id: '2-4', mounted_on: null };
    const laptop = async (devices) => assert.equal(
      (await agent('POST', 'agents/report', { host_id: 'laptop', interval_ms: 60000, executes: true, devices })).status, 200);
    // As the laptop's agent: every step handed out is done.
    const work = async () => {
      const r = await agent('GET', 'agents/work?host_id=laptop&wait=0');
      for (const step of r.body.steps) {
        await agent('POST', 'agents/outcome', { host_id: 'laptop', step_id: step.id, status: 'done', exit_status: 0, output: '' });
      }
      return r.body.steps.length;
    };
    const { context, page } = await openPage(browser, server.base + '/');
    try {
      await page.waitForFunction(() => document.querySelectorAll('#agentlist > li').length === 6);
      const own = (await readStrip(page)).hosts[0];
      assert.deepEqual(own, { ...OWN_CHIP, exec: 'carries out',
        tip: "The dashboard's own machine: it needs no agent. The dashboard carries out the mounts and unmounts that involve it." });

      await laptop([board]);
      assert.equal((await api(server.base, 'POST', 'mount', { device_id: 'laptop:2e8a:0003', target_id: 'laptop-wsl2' })).status, 200);
      for (let i = 0; i < 100 && (await api(server.base, 'GET', 'routes')).body.routes[0]?.last_outcome !== 'done'; i++) {
        await work();
        await sleep(50);
      }
      // The board goes and comes back: its route attaches it again, and says so in the log.
      await laptop([]);
      await laptop([]);
      await laptop([board]);
      for (let i = 0; i < 200 && (await api(server.base, 'GET', 'state')).body.actions.length < 2; i++) await sleep(50);
      await work();
      await page.click('#logsummary');
      await page.waitForFunction(() => document.querySelectorAll('#logbox .logby').length === 1, null, { timeout: 10000 });
      const { actions } = (await api(server.base, 'GET', 'state')).body;
      const rows = await page.$$eval('#logbox > .logrow .jobmeta', (ms) => ms.map((m) => m.textContent));
      const clock = (ms) => new Date(ms).toTimeString().slice(0, 8);
      assert.deepEqual(rows, [`${clock(actions[0].ts)}RP2 Bootby route`, `${clock(actions[1].ts)}RP2 Boot`]);
      await expectNoAxeViolations(page, 'the own machine\'s chip and a log row started by a route');
    } finally {
      await context.close();
      await server.stop();
    }
  });
});

// Everything that the log shows of each entry; a carried-out one with its
// outcome and steps ("host|command|status|output" when it offers output).
function readLog(page) {
  return page.evaluate(() => [...document.querySelectorAll('#logbox > .logrow')].map((r) => {
    const entry = { op: r.querySelector('.logop').textContent, command: r.querySelector('.logcmd').textContent };
    const outcome = r.querySelector('.outcome');
    if (outcome) {
      entry.outcome = outcome.textContent + (outcome.querySelector('.spin') ? ' (spinning)' : '');
      entry.steps = [...r.querySelectorAll('.step')].map((li) => [
        li.querySelector('.stephost').textContent, li.querySelector('.logcmd').textContent,
        li.querySelector('.state').textContent + (li.querySelector('.spin') ? ' (spinning)' : ''),
        li.querySelector('.outbtn') ? 'output' : ''].join('|'));
    }
    return entry;
  }));
}

// Waits until the log shows `want` (ten seconds at most), then compares.
async function logShows(page, want) {
  let got;
  for (const end = Date.now() + 10000; Date.now() < end; await sleep(100)) {
    got = await readLog(page);
    if (JSON.stringify(got) === JSON.stringify(want)) break;
  }
  assert.deepEqual(got, want);
}

// The step output popover as shown, or null while closed.
function readPopover(page) {
  return page.evaluate(() => {
    const pop = document.getElementById('stepout');
    if (!pop.classList.contains('show') || getComputedStyle(pop).visibility !== 'visible') return null;
    return {
      rows: [...pop.querySelectorAll('.popover-row')].map((r) => `${r.children[0].textContent}: ${r.children[1].textContent}`),
      output: pop.querySelector('pre').textContent,
      elements: pop.querySelectorAll('pre *').length,
      expanded: [...document.querySelectorAll('#logbox .outbtn')].map((b) => b.getAttribute('aria-expanded')),
    };
  });
}

const escText = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const RED = 'rgb(248, 81, 73)';
const PIN = 'stands: attached again when the device comes back';
const GREEN = 'rgb(63, 185, 80)';

describe('mounts carried out by agents, in the action log', () => {
  let browser;
  let server;
  const agent = (method, path, body) => agentApi(server.base, TOKEN, method, path, body);
  const bind = (bus) => `usbipd bind --busid ${bus}`;
  const attach = (bus) => `usbipd attach --wsl --busid ${bus}`;
  const whole = (bus) => `[laptop] ${bind(bus)} && ${attach(bus)}`;

  // The laptop's agent reports two boards and carries out work; the Pi's
  // reports its serial adapter and carries out nothing.
  async function report() {
    const board = (pid, bus) => ({ vid: 0x2e8a, pid, name: `RP2 Boot ${pid}`, serial: null, class: 'USB device',
      bus_id: bus, mounted_on: null });
    let r = await agent('POST', 'agents/report', { host_id: 'laptop', interval_ms: 60000, executes: true,
      devices: [board(3, '2-4'), board(4, '2-5')] });
    assert.equal(r.status, 200, r.text);
    r = await agent('POST', 'agents/report', { host_id: 'workcell-rpi-001', interval_ms: 60000,
      devices: [{ vid: 0x1a86, pid: 0x7523, name: 'CH340 serial', serial: null, class: 'CDC serial', bus_id: '1-1.2',
        mounted_on: null }] });
    assert.equal(r.status, 200, r.text);
  }
  async function mount(deviceId, target = 'laptop-wsl2') {
    const r = await api(server.base, 'POST', 'mount', { device_id: deviceId, target_id: target });
    assert.equal(r.status, 200, r.text);
    return r.body;
  }
  // As the laptop's agent: takes the one step waiting for it and reports its outcome.
  async function take() {
    const r = await agent('GET', 'agents/work?host_id=laptop');
    assert.equal(r.status, 200, r.text);
    assert.equal(r.body.steps.length, 1, r.text);
    return r.body.steps[0].id;
  }
  async function outcome(stepId, status, exitStatus, output) {
    const r = await agent('POST', 'agents/outcome',
      { host_id: 'laptop', step_id: stepId, status, exit_status: exitStatus, output });
    assert.equal(r.status, 200, r.text);
  }
  // Found and read in one step: the log is redrawn as it polls, and an
  // element found first and read after may have left the page by then.
  const colour = (page, selector) =>
    page.evaluate((s) => getComputedStyle(document.querySelector(s)).color, selector);

  before(async () => {
    browser = await launchBrowser();
    server = await startServer({ demo: false, env: { TAVRIX_USB_AGENT_TOKEN: TOKEN } });
    await report();
  });
  after(async () => {
    await server?.stop();
    await browser?.close();
  });

  it('follows a mount from running to done, step by step, with the output of each in the popover', async () => {
    const { context, page } = await openPage(browser, server.base + '/');
    try {
      await page.click('#logsummary');
      await mount('laptop:2e8a:0003');
      await logShows(page, [{ op: 'mount', command: whole('2-4'), outcome: 'running (spinning)',
        steps: [`laptop|${bind('2-4')}|waiting|`, `laptop|${attach('2-4')}|waiting|`] }]);
      assert.equal(await page.$eval('.stephost', (e) => e.getAttribute('data-tooltip')), LAPTOP);

      // The spinner turns, except for those who asked for less motion.
      const spin = () => page.$eval('.outcome .spin', (e) => getComputedStyle(e).animationName);
      assert.equal(await spin(), 'spin');
      await page.emulateMedia({ reducedMotion: 'reduce' });
      assert.equal(await spin(), 'none');
      await page.emulateMedia({ reducedMotion: 'no-preference' });

      const first = await take();
      await logShows(page, [{ op: 'mount', command: whole('2-4'), outcome: 'running (spinning)',
        steps: [`laptop|${bind('2-4')}|running (spinning)|`, `laptop|${attach('2-4')}|waiting|`] }]);

      // Output is text, whatever it looks like. The agent asks for more
      // work at once, as agents do, and takes the second step.
      const said = 'usbipd: info: Device with busid 2-4 was already shared.\n<b>bound</b> & "ready" <img src=x onerror=alert(1)>';
      await outcome(first, 'done', 0, said);
      const second = await take();
      await logShows(page, [{ op: 'mount', command: whole('2-4'), outcome: 'running (spinning)',
        steps: [`laptop|${bind('2-4')}|done|output`, `laptop|${attach('2-4')}|running (spinning)|`] }]);
      assert.equal(await colour(page, '.step .state.done'), GREEN);

      await page.click('#logbox .outbtn');
      const shown = {
        rows: [`host: ${LAPTOP}`, `command: ${bind('2-4')}`, 'status: done · exit 0'],
        output: said,
        elements: 0,
        expanded: ['true'],
      };
      assert.deepEqual(await readPopover(page), shown);

      // The log is redrawn as the job goes on; the popover stays with its step.
      await outcome(second, 'done', 0, '');
      await logShows(page, [{ op: 'mount', command: whole('2-4'), outcome: 'done',
        steps: [`laptop|${bind('2-4')}|done|output`, `laptop|${attach('2-4')}|done|`] }]);
      assert.equal(await colour(page, '.outcome'), GREEN);
      assert.deepEqual(await readPopover(page), shown);

      // Done, the mount stands: a pin in its "Mounted on" cell says so, to
      // the eye and to a screen reader; the other board has none.
      const pin = (id) => row(page, id).locator('td[data-label="Mounted on"] .pin');
      await pin('laptop:2e8a:0003').waitFor();
      assert.equal(await pin('laptop:2e8a:0003').getAttribute('title'), PIN);
      assert.equal(await pin('laptop:2e8a:0003').getAttribute('aria-label'), PIN);
      assert.equal(await pin('laptop:2e8a:0004').count(), 0);
      await expectNoAxeViolations(page, 'a device whose route stands');

      // A second click on its button closes it.
      await page.click('#logbox .outbtn');
      assert.equal(await readPopover(page), null);
      assert.deepEqual(await page.$$eval('#logbox .outbtn', (bs) => bs.map((b) => b.getAttribute('aria-expanded'))),
        ['false']);
    } finally {
      await context.close();
    }
  });

  it('shows a failed mount in the error colour, its output on hover and from the keyboard, and leaves record-only entries as they were', async () => {
    const { context, page } = await openPage(browser, server.base + '/');
    try {
      await page.click('#logsummary');
      const before = await readLog(page);
      assert.equal(before.length, 1, 'the mount of the test before');
      await mount('laptop:2e8a:0004');
      const failure = 'usbipd: error: There is no device with busid 2-5.\n' +
        Array.from({ length: 40 }, (_, i) => `  at step line ${i}`).join('\n');
      await outcome(await take(), 'failed', 1, failure);
      await logShows(page, [{ op: 'mount', command: whole('2-5'), outcome: 'failed',
        steps: [`laptop|${bind('2-5')}|failed|output`, `laptop|${attach('2-5')}|skipped|`] }, ...before]);
      assert.equal(await row(page, 'laptop:2e8a:0004').locator('.pin').count(), 0, 'a failed mount makes no route');
      assert.equal(await colour(page, '.outcome.failed'), RED);
      assert.equal(await colour(page, '.step .state.failed'), RED);

      // A mount that no agent carries out is only recorded: drawn as always.
      const recorded = await mount(CH340, 'this-container');
      await page.waitForFunction(() => document.querySelectorAll('#logbox > .logrow').length === 3);
      assert.equal(await page.$eval('#logbox > .logrow', (r) => r.outerHTML),
        `<div class="logrow"><span class="logop">mount</span><span class="logcmd mono">${escText(recorded.command)}</span></div>`);

      // The pointer: the popover opens once it rests on the button.
      const btn = page.locator('#logbox .outbtn').first();
      await btn.hover();
      assert.equal(await readPopover(page), null, 'not at once');
      await page.waitForFunction(() => document.getElementById('stepout').classList.contains('show'));
      const shown = await readPopover(page);
      assert.deepEqual(shown.rows, [`host: ${LAPTOP}`, `command: ${bind('2-5')}`, 'status: failed · exit 1']);
      assert.equal(shown.output, failure);
      await page.mouse.move(5, 5);
      await page.waitForFunction(() => !document.getElementById('stepout').classList.contains('show'));

      // The keyboard: Enter opens it and goes into it, the long output takes
      // the next Tab to scroll, Escape closes it and goes back to the button.
      await btn.focus();
      await page.keyboard.press('Enter');
      assert.notEqual(await readPopover(page), null);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'stepout');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.matches('#stepout pre')), true);
      await page.keyboard.press('Escape');
      assert.equal(await readPopover(page), null);
      assert.equal(await page.evaluate(() => document.activeElement.classList.contains('outbtn')), true);
    } finally {
      await context.close();
    }
  });

  it('draws the log of the demo page exactly as the commands were recorded', async () => {
    const demo = await startServer({ demo: true });
    try {
      await api(demo.base, 'POST', 'mount', { device_id: 'laptop:2e8a:0003', target_id: 'laptop-wsl2' });
      await api(demo.base, 'POST', 'test', { device_id: 'laptop:0483:374b' });
      const { actions } = (await api(demo.base, 'GET', 'state')).body;
      assert.equal(actions.length, 2);
      const { context, page } = await openPage(browser, demo.base + '/');
      try {
        await page.waitForFunction(() => document.querySelectorAll('#logbox > .logrow').length === 2);
        assert.equal(await page.$eval('#logbox', (b) => b.innerHTML), actions.map((a) =>
          `<div class="logrow"><span class="logop">${escText(a.op)}</span><span class="logcmd mono">${escText(a.command)}</span></div>`)
          .join(''));
      } finally {
        await context.close();
      }
    } finally {
      await demo.stop();
    }
  });
});

describe('device operations carried out where the device is mounted', () => {
  let browser;
  let server;
  const BOARD = 'laptop:2e8a:0003';
  const agent = (method, path, body) => agentApi(server.base, TOKEN, method, path, body);
  // A pcap file header (link type 220, USB Linux mmapped) and a few bytes after it.
  const PCAP = Buffer.concat([Buffer.from([0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0]), Buffer.alloc(8),
    Buffer.from([0, 0, 4, 0, 220, 0, 0, 0]), Buffer.from('packets')]);

  // As the agent of the laptop's WSL2: the one step waiting for it.
  async function take() {
    for (const end = Date.now() + 5000; Date.now() < end; await sleep(50)) {
      const r = await agent('GET', 'agents/work?host_id=laptop-wsl2&wait=0');
      assert.equal(r.status, 200, r.text);
      if (r.body.steps.length > 0) return r.body.steps[0];
    }
    assert.fail('no step was handed out');
  }
  async function done(step) {
    const r = await agent('POST', 'agents/outcome',
      { host_id: 'laptop-wsl2', step_id: step.id, status: 'done', exit_status: 0, output: 'ok\n' });
    assert.equal(r.status, 200, r.text);
  }

  before(async () => {
    browser = await launchBrowser();
    server = await startServer({ demo: false, env: { TAVRIX_USB_AGENT_TOKEN: TOKEN } });
    let r = await agent('POST', 'agents/report', { host_id: 'laptop', interval_ms: 60000,
      devices: [{ vid: 0x2e8a, pid: 3, name: 'RP2 Boot', serial: 'E660C0D1C7332A28', class: 'USB device',
        bus_id: '2-4', mounted_on: 'laptop-wsl2' }] });
    assert.equal(r.status, 200, r.text);
    r = await agent('POST', 'agents/report', { host_id: 'laptop-wsl2', interval_ms: 60000, executes: true,
      devices: [] });
    assert.equal(r.status, 200, r.text);
  });
  after(async () => {
    await server?.stop();
    await browser?.close();
  });

  it('sends the chosen class, and offers the capture of a sniff as a keyboard-reachable download', async () => {
    const { context, page } = await openPage(browser, server.base + '/');
    try {
      const cls = `select.cls[data-id="${BOARD}"]`;
      await page.waitForSelector(`${cls}:not([disabled])`);
      assert.deepEqual(await page.$$eval(`${cls} option`, (os) => os.map((o) => o.value)), ['hid', 'storage', 'serial']);
      await page.selectOption(cls, 'storage');
      // A redraw in between keeps the choice.
      const drawn = await page.evaluate(() => document.getElementById('rows').innerHTML);
      assert.equal((await api(server.base, 'POST', 'refresh', {})).status, 200);
      await page.waitForFunction((before) => document.getElementById('rows').innerHTML !== before, drawn);
      assert.equal(await page.$eval(cls, (s) => s.value), 'storage');
      await page.click(`button[data-op="class_override"][data-id="${BOARD}"]`);
      const override = await take();
      assert.equal(override.op, 'class_override');
      assert.equal(override.driver, 'usb-storage');
      assert.equal(override.serial, 'E660C0D1C7332A28');
      await done(override);

      await page.click(`button[data-op="sniff"][data-id="${BOARD}"]`);
      await done(await take());
      const sniff = await take();
      assert.equal(sniff.op, 'usb_sniff');
      const res = await fetch(`${server.base}/agents/capture?host_id=laptop-wsl2&step_id=${sniff.id}`, {
        method: 'POST', body: PCAP, signal: AbortSignal.timeout(5000),
        headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/vnd.tcpdump.pcap' },
      });
      assert.equal(res.status, 200);
      const { path } = await res.json();
      await done(sniff);

      await page.click('#logsummary');
      const link = '#logbox .logrow:first-child a.capturelink';
      await page.waitForSelector(link);
      assert.deepEqual(await page.$eval(link, (a) => [a.textContent, a.getAttribute('aria-label'),
        new URL(a.href).pathname, a.hasAttribute('download')]),
      ['Download capture', 'Download capture of step 2 (pcap)', path, true]);
      assert.equal(await page.$$eval('#logbox a.capturelink', (as) => as.length), 1, 'only the sniff step has one');

      // Reached with the keyboard: Tab from the output button before it lands on it.
      await page.focus('#logbox .logrow:first-child .step:last-child .outbtn');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.className), 'capturelink');

      const got = await page.evaluate(async (href) => {
        const r = await fetch(href);
        return { status: r.status, type: r.headers.get('Content-Type'), disposition: r.headers.get('Content-Disposition'),
          size: (await r.arrayBuffer()).byteLength };
      }, await page.$eval(link, (a) => a.href));
      assert.equal(got.status, 200);
      assert.equal(got.type, 'application/vnd.tcpdump.pcap');
      assert.match(got.disposition, /^attachment; filename="laptop:2e8a:0003-\d+\.pcap"$/);
      assert.equal(got.size, PCAP.length);

      await expectNoAxeViolations(page, 'the log with the download link of a capture');
    } finally {
      await context.close();
    }
  });
});
