// A browser on another machine: a network namespace of the test's own,
// joined to this one by a veth pair on a /30 of 10.200.0.0/13 chosen by the
// test's pid, with Chromium started inside it. The dashboard, bound to
// 0.0.0.0 here, then sees a peer that is not loopback. Made only as root with
// `ip`; otherwise `skip` says why and the tests that need it skip. Nothing
// here ever reaches an address outside this machine.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { CHROMIUM, launchBrowser } from './harness.mjs';

function ip(...args) {
  execFileSync('ip', args, { stdio: 'ignore' });
}

function quietly(...args) {
  try { ip(...args); } catch { /* already gone */ }
}

// Sets the other machine up; `close()` takes it down again (it is taken down
// as well should the test process end without it).
export function otherMachine() {
  if (process.geteuid?.() !== 0) return { skip: 'needs root to make a network namespace' };
  try {
    execFileSync('ip', ['-V'], { stdio: 'ignore' });
  } catch {
    return { skip: 'needs ip (iproute2) to make a network namespace' };
  }

  const pid = process.pid;
  const ns = `tavrix-b${pid}`;
  const hostLink = `tvbh${pid}`;
  const nsLink = `tvbn${pid}`;
  // Test processes running side by side each get a /30 of their own.
  const net = `10.${200 + (pid % 8)}.${Math.floor(pid / 8) % 256}.`;
  const base = (Math.floor(pid / 2048) % 64) * 4;
  const hostAddress = net + (base + 1);
  const ownAddress = net + (base + 2);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrix-other-'));
  const wrapper = path.join(dir, 'chromium');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${ns} ${CHROMIUM} "$@"\n`, { mode: 0o755 });

  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    quietly('link', 'del', hostLink);
    quietly('netns', 'del', ns);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  process.on('exit', close);

  // Left over by an earlier process of the same pid that was killed.
  quietly('link', 'del', hostLink);
  quietly('netns', 'del', ns);
  try {
    ip('netns', 'add', ns);
    ip('link', 'add', hostLink, 'type', 'veth', 'peer', 'name', nsLink);
    ip('link', 'set', nsLink, 'netns', ns);
    ip('addr', 'add', `${hostAddress}/30`, 'dev', hostLink);
    ip('link', 'set', hostLink, 'up');
    ip('netns', 'exec', ns, 'ip', 'addr', 'add', `${ownAddress}/30`, 'dev', nsLink);
    ip('netns', 'exec', ns, 'ip', 'link', 'set', nsLink, 'up');
    ip('netns', 'exec', ns, 'ip', 'link', 'set', 'lo', 'up');
  } catch (e) {
    close();
    return { skip: `could not make the network namespace: ${e.message}` };
  }

  return {
    skip: false,
    hostAddress,
    ownAddress,
    // The dashboard on `port` as the other machine reaches it: over TLS, as a
    // token may not cross the network in the clear.
    url: (port) => `https://${hostAddress}:${port}/`,
    // Headless Chromium running inside the namespace.
    launchBrowser: () => launchBrowser({ executablePath: wrapper }),
    close,
  };
}
