// Devices that another host's agent reports, seen by an open page: they
// appear and vanish without a click, and heartbeats do not redraw the table.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, markRows, openPage, row, rowsMarked, sleep, startServer } from './harness.mjs';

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
