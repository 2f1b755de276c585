// Signing in from another machine: a browser whose peer is not loopback,
// on a dashboard started with the secret, meets a sign-in box in place of
// the table; a wrong token is said to be wrong, the right one brings the
// table and a Sign out that brings the box back; an address that keeps
// guessing is held off. On this machine, and on a dashboard without the
// secret, none of it shows.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { agentApi, expectNoAxeViolations, launchBrowser, openPage, sleep, startServer } from './harness.mjs';
import { otherMachine } from './other_machine.mjs';

const TOKEN = '4e8b1d6a0c3f92e7b5a1d8c4f0e6a2b9';
const WRONG = 'c0ffee-not-the-token';
const WHERE = "The token is the TAVRIX_USB_AGENT_TOKEN= line of ~/.config/tavrix-usb/environment on the dashboard's machine.";
const BOARD_ID = 'laptop:2e8a:0003';
const boardRow = `#rows tr:has(select[id="cls-${BOARD_ID}"])`;

const machine = otherMachine();
after(() => machine.close?.());

// A live dashboard with the secret, on which the laptop's agent has reported one board.
async function startWithSecret() {
  const server = await startServer({ demo: false, env: { TAVRIX_USB_AGENT_TOKEN: TOKEN } });
  const r = await agentApi(server.base, TOKEN, 'POST', 'agents/report', { host_id: 'laptop', interval_ms: 60000,
    executes: false, devices: [{ vid: 0x2e8a, pid: 3, name: 'RP2 Boot', serial: 'E6614', class: 'USB device',
      bus_id: '2-4', mounted_on: null }] });
  assert.equal(r.status, 200, r.text);
  return server;
}

// What a person sees of signing in: which parts show, where the focus is,
// what the box says.
function readSignIn(page) {
  return page.evaluate(() => {
    const shown = (sel) => {
      const el = document.querySelector(sel);
      return el !== null && el.getClientRects().length > 0;
    };
    return {
      box: shown('#signin'),
      table: shown('#rows'),
      toolbar: shown('.toolbar'),
      signOut: shown('#signout'),
      focus: document.activeElement?.id || null,
      message: document.getElementById('signin-msg')?.textContent ?? null,
    };
  });
}

// Everything of the page's own that could keep the secret: its markup, its
// fields, its storage and the cookies that its script can see.
async function secretKeptOut(page) {
  const found = await page.evaluate((t) => ({
    markup: document.documentElement.outerHTML.includes(t),
    fields: [...document.querySelectorAll('input')].some((i) => i.value.includes(t)),
    localStorage: localStorage.length,
    sessionStorage: sessionStorage.length,
    scriptCookies: document.cookie,
  }), TOKEN);
  assert.deepEqual(found, { markup: false, fields: false, localStorage: 0, sessionStorage: 0, scriptCookies: '' });
}

const sessionPosts = (requests) => requests.filter((r) => r.startsWith('POST') && r.endsWith('/session'));

describe('a browser on another machine, on a dashboard with the secret', { skip: machine.skip }, () => {
  let browser;
  before(async () => { browser = await machine.launchBrowser(); });
  after(async () => { await browser?.close(); });

  async function openSignIn(server) {
    const opened = await openPage(browser, machine.url(server.port), { wait: false });
    await opened.page.locator('#signin-token').waitFor({ state: 'visible', timeout: 5000 });
    return opened;
  }

  it('meets the sign-in box in place of the table, focused, axe-clean, and asks nothing but the state', async () => {
    const server = await startWithSecret();
    const { context, page } = await openSignIn(server);
    try {
      assert.deepEqual(await readSignIn(page),
        { box: true, table: false, toolbar: false, signOut: false, focus: 'signin-token', message: '' });
      assert.equal(await page.getByLabel('Dashboard token').getAttribute('type'), 'password');
      assert.equal(await page.locator('#signin-where').innerText(), WHERE);
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Sign in');
      await expectNoAxeViolations(page, 'the sign-in box');

      // Signed out, GET agents, the console relay and the rest would all be
      // refused: the script asks only for the state, as often as ever.
      const asked = [];
      page.on('request', (r) => {
        if (r.resourceType() === 'fetch') asked.push(`${r.method()} ${new URL(r.url()).pathname}`);
      });
      await page.evaluate(() => { console.log('one'); console.error('two'); });
      await sleep(2500);
      assert.deepEqual([...new Set(asked)], ['GET /state']);
      assert.ok(asked.length >= 3, `the state is still polled: ${asked.length}`);
    } finally {
      await context.close();
      await server.stop();
    }
  });

  it('says a wrong token is wrong, one try at a time, and keeps it in the field; sends no empty one', async () => {
    const server = await startWithSecret();
    const { context, page, requests } = await openSignIn(server);
    try {
      await page.keyboard.press('Enter');
      assert.equal((await readSignIn(page)).message, 'type the dashboard token first');
      assert.deepEqual(sessionPosts(requests), []);

      await page.keyboard.type(WRONG);
      const answered = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/session'));
      answered.catch(() => {}); // a failing check below must not be hidden by the page closing
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('#signin-go').isDisabled(), true, 'disabled while the answer is awaited');
      await page.keyboard.press('Enter');
      assert.equal((await answered).status(), 401);
      await page.getByRole('status').filter({ hasText: "that is not this dashboard's token" }).waitFor();

      assert.deepEqual(await readSignIn(page), { box: true, table: false, toolbar: false, signOut: false,
        focus: 'signin-token', message: "that is not this dashboard's token" });
      assert.equal(await page.locator('#signin-msg').getAttribute('aria-live'), 'polite');
      assert.equal(await page.locator('#signin-token').inputValue(), WRONG);
      assert.equal(await page.locator('#signin-go').isDisabled(), false);
      assert.equal(sessionPosts(requests).length, 1, 'the second Enter sent nothing');
      await expectNoAxeViolations(page, 'the sign-in box after a wrong token');
    } finally {
      await context.close();
      await server.stop();
    }
  });

  it('signs in with the right token, keeps the secret out of the page, and signs out again', async () => {
    const server = await startWithSecret();
    const { context, page } = await openSignIn(server);
    try {
      // The keyboard alone: the token, Tab to the button, Enter.
      await page.keyboard.type(TOKEN);
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      await page.locator(boardRow).waitFor({ timeout: 5000 });
      await page.locator('#signout').waitFor({ timeout: 5000 });
      const { focus, ...shown } = await readSignIn(page);
      assert.deepEqual(shown, { box: false, table: true, toolbar: true, signOut: true, message: null });
      await secretKeptOut(page);
      const cookies = await context.cookies();
      assert.deepEqual(cookies.map((c) => [c.name, c.httpOnly, c.sameSite, c.secure]), [['tavrix_session', true, 'Strict', true]]);
      assert.match(cookies[0].value, /^[0-9a-f]{64}$/);
      await expectNoAxeViolations(page, 'the signed-in page with Sign out');

      // The session outlives a reload, and so does Sign out.
      await page.reload();
      await page.locator(boardRow).waitFor({ timeout: 5000 });
      await page.locator('#signout').waitFor({ timeout: 5000 });
      assert.equal((await readSignIn(page)).box, false);

      await page.getByRole('button', { name: 'Sign out' }).click();
      await page.locator('#signin-token').waitFor({ state: 'visible', timeout: 5000 });
      assert.deepEqual(await readSignIn(page),
        { box: true, table: false, toolbar: false, signOut: false, focus: 'signin-token', message: '' });
      assert.equal(await page.locator('#rows').textContent(), 'Loading…', 'nothing of the session stays drawn');
      assert.deepEqual(await context.cookies(), []);
      assert.equal(await page.evaluate(async () => (await fetch('state')).status), 401);
    } finally {
      await context.close();
      await server.stop();
    }
  });

  it("shows the server's text once its address has sent ten wrong tokens, even for the right one", async () => {
    const server = await startWithSecret();
    const { context, page } = await openSignIn(server);
    try {
      const statuses = await page.evaluate((wrong) => Promise.all(Array.from({ length: 10 }, () =>
        fetch('session', { method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ token: wrong }) }).then((r) => r.status))), WRONG);
      assert.deepEqual(statuses, Array(10).fill(401));

      await page.keyboard.type(TOKEN);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.getElementById('signin-msg').textContent !== '', null,
        { timeout: 5000 });
      const seen = await readSignIn(page);
      assert.match(seen.message, /^too many wrong tokens from this address; try again in \d+ s$/);
      assert.deepEqual({ ...seen, message: '' },
        { box: true, table: false, toolbar: false, signOut: false, focus: 'signin-token', message: '' });
      assert.equal(await page.locator('#signin-go').isDisabled(), false);
    } finally {
      await context.close();
      await server.stop();
    }
  });
});

describe('where no token is asked', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  const cases = [
    { name: 'on this machine, with the secret set', start: startWithSecret },
    { name: 'on this machine, in demo mode', start: () => startServer({ demo: true }) },
    {
      name: 'from another machine, on a dashboard without the secret',
      other: true,
      start: () => startServer({ demo: false }),
    },
  ];
  for (const c of cases) {
    it(`shows neither the box nor Sign out ${c.name}`, { skip: c.other && machine.skip }, async () => {
      const server = await c.start();
      const from = c.other ? await machine.launchBrowser() : browser;
      const { context, page, requests } = await openPage(from, c.other ? machine.url(server.port) : server.base + '/');
      try {
        // Long enough for the answer of GET session and a few polls.
        await sleep(1500);
        const { focus, ...shown } = await readSignIn(page);
        assert.deepEqual(shown, { box: false, table: true, toolbar: true, signOut: false, message: null });
        assert.equal(await page.locator('#signin, #signin-token').count(), 0);
        assert.deepEqual(requests.filter((r) => r.endsWith('/session')).map((r) => r.split(' ')[0]), ['GET']);
      } finally {
        await context.close();
        if (from !== browser) await from.close();
        await server.stop();
      }
    });
  }
});
