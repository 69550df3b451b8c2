// Headless Chromium driven over the DevTools protocol, and a static file
// server on the loopback interface for it to load pages from.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.mjs': 'text/javascript',
  '.css': 'text/css', '.wasm': 'application/wasm', '.json': 'application/json', '.png': 'image/png',
  '.wav': 'audio/wav', '.svg': 'image/svg+xml',
};

/**
 * Serves `root` on 127.0.0.1 (a free port), with `headers` on every answer;
 * resolves to { url, close }.
 */
export function serve(root, headers = {}) {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const file = join(root, path.endsWith('/') ? path + 'index.html' : path);
    if (!file.startsWith(root + sep) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, { ...headers, 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() }));
  });
}

/**
 * Starts headless Chromium with `flags`; resolves to a page session with
 * send(method, params), evaluate(expression) and close(), or rejects with
 * the reason it could not start.
 */
export async function launch(flags = [], { timeoutMs = 30000 } = {}) {
  if (typeof WebSocket !== 'function') throw new Error('Node lacks WebSocket (run node with --experimental-websocket)');
  const profile = mkdtempSync(join(tmpdir(), 'quelnix-chromium-'));
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
                '--remote-debugging-port=0', '--remote-debugging-address=127.0.0.1', `--user-data-dir=${profile}`,
                '--autoplay-policy=no-user-gesture-required', ...flags, 'about:blank'];
  // Chromium's sandbox refuses to run as root; elsewhere it stays on.
  if (process.getuid?.() === 0) args.unshift('--no-sandbox');
  // Its own process group: Debian's chromium is a script that starts the
  // browser as a child, and the whole group goes at the end.
  const child = spawn(process.env.CHROMIUM ?? 'chromium', args, { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  const exited = new Promise((resolve) => { child.once('exit', resolve); child.once('error', resolve); });
  const cleanup = async () => {
    try { process.kill(-child.pid, 'SIGKILL'); } catch {}
    await exited;
    rmSync(profile, { recursive: true, force: true });
  };
  let log = '';
  const endpoint = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`Chromium did not start in ${timeoutMs} ms: ${log}`)), timeoutMs);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`Chromium exited (${code}): ${log}`)); });
    child.stderr.on('data', (d) => {
      log += d;
      const m = /DevTools listening on (ws:\/\/\S+)/.exec(log);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
  }).catch(async (e) => { await cleanup(); throw e; });

  const browser = new WebSocket(endpoint);
  await new Promise((resolve, reject) => { browser.onopen = resolve; browser.onerror = reject; });
  let next = 1;
  const pending = new Map();
  const listeners = [];
  browser.onmessage = (event) => {
    const msg = JSON.parse(event.data);
    if (msg.id && pending.has(msg.id)) {
      const { resolve, reject } = pending.get(msg.id);
      pending.delete(msg.id);
      if (msg.error) reject(new Error(`${msg.error.message} ${msg.error.data ?? ''}`));
      else resolve(msg.result);
    } else for (const l of listeners) l(msg);
  };
  const raw = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    browser.send(JSON.stringify({ id, method, params, sessionId }));
  });
  const { targetId } = await raw('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await raw('Target.attachToTarget', { targetId, flatten: true });
  const send = (method, params) => raw(method, params, sessionId);
  const consoleLines = [];
  listeners.push((msg) => {
    if (msg.sessionId !== sessionId) return;
    if (msg.method === 'Runtime.consoleAPICalled')
      consoleLines.push(msg.params.args.map((a) => a.value ?? a.description).join(' '));
    if (msg.method === 'Runtime.exceptionThrown') consoleLines.push(msg.params.exceptionDetails.exception?.description);
  });
  await send('Runtime.enable');
  await send('Page.enable');
  return {
    send,
    consoleLines,
    /** Evaluates an expression in the page, awaiting a promise; returns its JSON value. */
    async evaluate(expression) {
      const r = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
      if (r.exceptionDetails)
        throw new Error(`${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
      return r.result.value;
    },
    async goto(url) {
      const loaded = new Promise((resolve) => listeners.push((m) => {
        if (m.sessionId === sessionId && m.method === 'Page.loadEventFired') resolve();
      }));
      await send('Page.navigate', { url });
      await loaded;
    },
    async close() {
      try { browser.close(); } catch {}
      await cleanup();
    },
  };
}
