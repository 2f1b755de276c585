// The page for keyboard and screen-reader users: axe-core finds nothing on
// the demo page, nor on a live one whose agents report and carry out
// mounts, nor on one with a hub and marked mount targets, in the states a
// user reaches, the landmarks and the heading
// hold what they say, the keyboard reaches every control in order and each
// shows its focus, and the tooltip is heard only while it shows.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { agentApi, api, expectNoAxeViolations, launchBrowser, openPage, startServer } from './harness.mjs';

const RP2040 = 'laptop:2e8a:0003';
const STLINK = 'laptop:0483:374b';
const CH340 = 'workcell-rpi-001:1a86:7523';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const openLog = (page) => page.click('#logsummary');

describe('accessibility of the demo page', () => {
  let server;
  before(async () => {
    server = await startServer({ demo: true });
    // A mount and an operation: an Unmount button among the rows, lines in the log.
    assert.equal((await api(server.base, 'POST', 'mount', { device_id: RP2040, target_id: 'laptop-wsl2' })).status, 200);
    assert.equal((await api(server.base, 'POST', 'test', { device_id: STLINK })).status, 200);
  });
  after(async () => { await server?.stop(); });

  const states = [
    { name: 'at 1280 px', width: 1280 },
    { name: 'at 700 px', width: 700 },
    { name: 'with the action log open', width: 1280, prepare: openLog },
    { name: 'with the action log open at 700 px', width: 700, prepare: openLog },
    {
      name: 'with the about popover and a tooltip shown',
      width: 1280,
      async prepare(page) {
        await page.focus('.brand');
        await page.keyboard.press('Enter');
        await page.hover('#refresh');
        await page.waitForFunction(() => document.getElementById('tip').classList.contains('show'));
        assert.equal(await page.$eval('#app-info', (p) => p.classList.contains('show')), true);
      },
    },
  ];
  for (const s of states) {
    it(`has no axe violations ${s.name}`, async () => {
      const { context, page } = await openPage(browser, server.base + '/', { width: s.width });
      try {
        await s.prepare?.(page);
        await expectNoAxeViolations(page, `the demo page ${s.name}`);
      } finally {
        await context.close();
      }
    });
  }

  it('has a banner, a toolbar region and one main with the table and the log, headed "Device mesh"', async () => {
    const { context, page } = await openPage(browser, server.base + '/');
    try {
      assert.deepEqual(await page.getByRole('heading', { level: 1 }).allTextContents(), ['Device mesh']);

      const banner = page.getByRole('banner');
      assert.equal(await banner.count(), 1);
      assert.equal(await banner.locator('.brand, h1, #modepill, #app-info').count(), 4);

      const toolbar = page.getByRole('region', { name: 'Filters and refresh' });
      assert.equal(await toolbar.locator('#filters, #refresh').count(), 2);

      const main = page.getByRole('main');
      assert.equal(await main.count(), 1);
      assert.equal(await main.locator('table:has(#rows), #logwrap').count(), 2);
      assert.equal(await main.locator('header, .toolbar').count(), 0);
    } finally {
      await context.close();
    }
  });

  it('reads a shown tooltip as the description of its control, and nothing else of it', async () => {
    const { context, page } = await openPage(browser, server.base + '/');
    try {
      // Name and description as Chromium gives them to a screen reader.
      const cdp = await context.newCDPSession(page);
      const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
      async function heard(selector) {
        const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
        const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
        return { name: nodes[0].name?.value ?? '', description: nodes[0].description?.value ?? '' };
      }
      const resetSel = `#rows tr:has(select[id="cls-${RP2040}"]) button[data-op="reset"]`;
      const resetTip = await page.locator(resetSel).getAttribute('data-tooltip');
      const refreshTip = 'Re-enumerate USB devices across every host and refresh the table.';
      const tipShows = (text) => page.waitForFunction((t) => {
        const tip = document.getElementById('tip');
        return tip.classList.contains('show') && tip.textContent === t;
      }, text);

      assert.equal(await page.getByRole('tooltip').count(), 0, 'the empty tooltip is not in the tree');
      assert.deepEqual(await heard(resetSel), { name: 'Reset', description: '' });

      await page.hover(resetSel);
      await tipShows(resetTip);
      assert.deepEqual(await heard(resetSel), { name: 'Reset', description: resetTip });
      assert.equal(await page.getByRole('tooltip').count(), 0, 'the shown tooltip is no stray node');

      // On to another control: the first one is no longer described.
      await page.hover('#refresh');
      await tipShows(refreshTip);
      assert.deepEqual(await heard('#refresh'), { name: 'Refresh', description: refreshTip });
      assert.deepEqual(await heard(resetSel), { name: 'Reset', description: '' });

      await page.mouse.move(640, 700);
      await page.waitForFunction(() => !document.getElementById('tip').classList.contains('show'));
      assert.deepEqual(await heard('#refresh'), { name: 'Refresh', description: '' });
      assert.equal(await page.locator('[aria-describedby]').count(), 0);
    } finally {
      await context.close();
    }
  });

  it('takes the keyboard through every enabled control in order, each showing its focus', async () => {
    const { context, page } = await openPage(browser, server.base + '/');
    try {
      // The stops a keyboard user should meet, in document order.
      const expected = await page.evaluate(() => [...document.querySelectorAll(
        'button:not(:disabled), select:not(:disabled), a[href], summary, [tabindex]:not([tabindex="-1"])')]
        .map((el, i) => {
          el.dataset.stop = String(i);
          return `${i} ${el.getAttribute('aria-label') || el.textContent.trim().replace(/\s+/g, ' ')}`;
        }));
      assert.ok(expected.length >= 20, `the demo rows have controls: ${expected.length}`);

      const walked = [];
      const unringed = [];
      for (let i = 0; i <= expected.length; i++) {
        await page.keyboard.press('Tab');
        const stop = await page.evaluate(() => {
          const el = document.activeElement;
          if (!el || el === document.body) return null;
          const cs = getComputedStyle(el);
          return {
            stop: el.dataset.stop === undefined ? `unexpected ${el.outerHTML.slice(0, 80)}`
              : `${el.dataset.stop} ${el.getAttribute('aria-label') || el.textContent.trim().replace(/\s+/g, ' ')}`,
            ring: cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0,
          };
        });
        if (stop === null) break;
        walked.push(stop.stop);
        if (!stop.ring) unringed.push(stop.stop);
      }
      assert.deepEqual(walked, expected);
      assert.deepEqual(unringed, [], 'stops without a visible focus');

      // The brand is one of them: Enter opens the about popover, Escape closes it.
      const isOpen = () => page.$eval('#app-info', (p) => p.classList.contains('show'));
      await page.focus('.brand');
      await page.keyboard.press('Enter');
      assert.equal(await isOpen(), true, 'Enter');
      await page.keyboard.press('Escape');
      assert.equal(await isOpen(), false, 'Escape');

      // A click gives it focus but no ring: the ring is the keyboard's.
      await page.evaluate(() => document.activeElement.blur());
      await page.click('.brand');
      assert.deepEqual(await page.$eval('.brand', (b) => [b === document.activeElement, getComputedStyle(b).outlineStyle]),
        [true, 'none']);
    } finally {
      await context.close();
    }
  });

  // Adds actions to the server: last in this group.
  it('lets the keyboard onto the action log only while it scrolls', async () => {
    const { context, page } = await openPage(browser, server.base + '/');
    try {
      await openLog(page);
      const box = page.locator('#logbox');
      assert.equal(await box.getAttribute('tabindex'), null, 'two lines fit');

      for (let i = 0; i < 12; i++) {
        assert.equal((await api(server.base, 'POST', 'reset', { device_id: CH340 })).status, 200);
      }
      await page.waitForFunction(() => document.querySelectorAll('#logbox .logrow').length === 14);
      assert.equal(await box.getAttribute('tabindex'), '0', 'fourteen lines scroll');

      await page.focus('#logsummary');
      await page.keyboard.press('Tab');
      assert.deepEqual(await page.evaluate(() => {
        const el = document.activeElement;
        return [el.id, getComputedStyle(el).outlineStyle !== 'none'];
      }), ['logbox', true]);
      await expectNoAxeViolations(page, 'the demo page with a long action log open');

      // Closed, the log's box is out of the keyboard's way.
      await openLog(page);
      await page.focus('#logsummary');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
    } finally {
      await context.close();
    }
  });
});

describe('accessibility of a page whose agents report and carry out mounts', () => {
  const TOKEN = '5b0e7c2a9d4f61e8a3c7b2d9e0f1a4c6';
  let server;
  let nextBoard = 3;
  const agent = (method, path, body) => agentApi(server.base, TOKEN, method, path, body);

  // Mounts the next unused board of the laptop and, as its agent, takes the
  // first step; `end` then ends it ("done" or "failed") and, when done, the second too.
  async function mountBoard(end) {
    const id = `laptop:2e8a:${String(nextBoard++).padStart(4, '0')}`;
    assert.equal((await api(server.base, 'POST', 'mount', { device_id: id, target_id: 'laptop-wsl2' })).status, 200);
    for (let step = 0; step < (end === 'done' ? 2 : 1); step++) {
      const work = await agent('GET', 'agents/work?host_id=laptop');
      assert.equal(work.body?.steps?.length, 1, work.text);
      if (!end) return;
      const r = await agent('POST', 'agents/outcome', { host_id: 'laptop', step_id: work.body.steps[0].id,
        status: end, exit_status: end === 'done' ? 0 : 1, output: `${end}: <usbipd> said "so" & more\n`.repeat(3) });
      assert.equal(r.status, 200, r.text);
    }
  }

  before(async () => {
    server = await startServer({ demo: false, env: { TAVRIX_USB_AGENT_TOKEN: TOKEN } });
    const board = (pid) => ({ vid: 0x2e8a, pid, name: `RP2 Boot ${pid}`, serial: null, class: 'USB device',
      bus_id: `2-${pid}`, mounted_on: null });
    const r = await agent('POST', 'agents/report', { host_id: 'laptop', interval_ms: 60000, executes: true,
      devices: [3, 4, 5, 6, 7, 8].map(board) });
    assert.equal(r.status, 200, r.text);
    await mountBoard('done');
    await mountBoard('failed');
  });
  after(async () => { await server?.stop(); });

  // A mount under way, beside the done and the failed one.
  async function runningLog(page) {
    await mountBoard(null);
    await openLog(page);
    await page.waitForFunction(() => ['running', 'done', 'failed'].every((o) =>
      document.querySelector(`#logbox .outcome.${o}`) !== null));
  }

  const states = [
    { name: 'with the agents strip', width: 1280 },
    { name: 'with the agents strip at 700 px', width: 700 },
    { name: 'with a running, a done and a failed mount in the open log', width: 1280, prepare: runningLog },
    { name: 'with a running, a done and a failed mount in the open log at 700 px', width: 700, prepare: runningLog },
    {
      name: 'with the output of a step in its popover, opened from the keyboard',
      width: 1280,
      async prepare(page) {
        await openLog(page);
        await page.focus('#logbox .outbtn');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => getComputedStyle(document.getElementById('stepout')).visibility === 'visible');
      },
    },
  ];
  for (const s of states) {
    it(`has no axe violations ${s.name}`, async () => {
      const { context, page } = await openPage(browser, server.base + '/', { width: s.width });
      try {
        // The dashboard's own machine and the one agent that reports.
        await page.waitForFunction(() => document.querySelectorAll('#agentlist > li.online').length === 2);
        await s.prepare?.(page);
        await expectNoAxeViolations(page, `the live page ${s.name}`);
      } finally {
        await context.close();
      }
    });
  }
});

describe('accessibility of a page with a hub and marked mount targets', () => {
  const TOKEN = '7d2a9e4c1b6f30a8e5c2d7b4f9a1e603';
  let server;
  before(async () => {
    server = await startServer({ demo: false, env: { TAVRIX_USB_AGENT_TOKEN: TOKEN } });
    // The laptop carries out work and has a hub; its WSL2 only records; the
    // Azure hosts never report, so they are offline.
    let r = await agentApi(server.base, TOKEN, 'POST', 'agents/report', { host_id: 'laptop', interval_ms: 60000,
      executes: true, devices: [
        { vid: 0x05e3, pid: 0x0610, name: 'USB2.1 Hub', serial: null, class: 'Hub', bus_id: '2-1', mounted_on: null },
        { vid: 0x2e8a, pid: 3, name: 'RP2 Boot', serial: null, class: 'USB device', bus_id: '2-4', mounted_on: null },
      ] });
    assert.equal(r.status, 200, r.text);
    r = await agentApi(server.base, TOKEN, 'POST', 'agents/report', { host_id: 'laptop-wsl2', interval_ms: 60000,
      executes: false, devices: [] });
    assert.equal(r.status, 200, r.text);
  });
  after(async () => { await server?.stop(); });

  const hubRow = '#rows tr:has(select[id="cls-laptop:05e3:0610"])';
  const states = [
    { name: 'at 1280 px', width: 1280 },
    { name: 'at 700 px', width: 700 },
    {
      name: "with the hub's Mount focused from the keyboard and its tooltip shown",
      width: 1280,
      async prepare(page) {
        await page.focus(`${hubRow} select.target`);
        await page.keyboard.press('Tab');
        await page.waitForFunction(() => document.getElementById('tip').classList.contains('show'));
      },
    },
  ];
  for (const s of states) {
    it(`has no axe violations ${s.name}`, async () => {
      const { context, page } = await openPage(browser, server.base + '/', { width: s.width });
      try {
        await page.waitForFunction((sel) => document.querySelector(`${sel} .tipwrap`) !== null &&
          [...document.querySelectorAll('#rows option')].some((o) => o.textContent.endsWith(' (records only)')),
        hubRow);
        await s.prepare?.(page);
        await expectNoAxeViolations(page, `the live page with a hub ${s.name}`);
      } finally {
        await context.close();
      }
    });
  }
});
