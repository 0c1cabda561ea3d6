// Browser-test harness: the built page served on 127.0.0.1, Debian's chromium through playwright-core,
// and a scripted backend reached through the page's test transport.

import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const here = new URL('.', import.meta.url).pathname;
export const pageDir = resolve(process.env.VELTO_PAGE_DIR ?? join(here, '../../dist'));
export const artifactsDir = resolve(process.env.VELTO_ARTIFACTS_DIR ?? join(here, '../../test-artifacts'));

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

export async function servePage() {
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://127.0.0.1').pathname);
    const file = normalize(join(pageDir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(pageDir)) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/index.html`, close: () => new Promise((done) => server.close(done)) };
}

function chromiumPath() {
  const candidates = [process.env.VELTO_CHROMIUM, '/usr/lib/chromium/chromium', '/usr/bin/chromium'];
  const found = candidates.find((path) => path && existsSync(path));
  if (!found) throw new Error('Debian chromium is missing: run scripts/install-deps');
  return found;
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// The page side of the scripted backend: the test transport, event listeners, and a switch for the
// document's visibility.
function installTestShell() {
  const listeners = new Map();
  let hidden = false;
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  window.__veltoTest = {
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    listening: (event) => (listeners.get(event)?.size ?? 0) > 0,
    setHidden(value) {
      hidden = value;
      document.dispatchEvent(new Event('visibilitychange'));
    },
  };
  window.__VELTO_TEST_SHELL__ = {
    invoke: (command, args) =>
      window.__veltoInvoke(command, args).then((answer) => ('error' in answer ? Promise.reject(answer.error) : answer.result)),
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  };
}

export function deferred() {
  let resolve;
  const promise = new Promise((done) => (resolve = done));
  return { promise, resolve };
}

// The node side: handlers per command (a handler may return a promise to hold its answer, or throw
// a text to fail with it), and the log of calls.
export class Backend {
  constructor(handlers = {}) {
    this.handlers = handlers;
    this.calls = [];
  }

  async handle(command, args) {
    this.calls.push({ command, args });
    const handler = this.handlers[command];
    if (!handler) return { result: null };
    try {
      return { result: (await handler(args)) ?? null };
    } catch (failure) {
      return { error: failure };
    }
  }

  count(command) {
    return this.calls.filter((call) => call.command === command).length;
  }

  argsOf(command) {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }
}

// A context whose pages reach nothing but the test server.
export async function loopbackContext(browser, url, options = {}) {
  const context = await browser.newContext(options);
  const origin = new URL(url).origin;
  await context.route((target) => target.origin !== origin, (route) => route.abort());
  return context;
}

// With `paused`, the page's clock stands still from the start; 100 ms are run after loading so that
// the page mounts (its start-up effects wait for a frame) and the tests then move time themselves.
export async function openWithBackend(browser, url, backend, { paused = false, contextOptions = {} } = {}) {
  const context = await loopbackContext(browser, url, contextOptions);
  const page = await context.newPage();
  await page.exposeFunction('__veltoInvoke', (command, args) => backend.handle(command, args));
  await page.addInitScript(installTestShell);
  if (paused) {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
  }
  await page.goto(url);
  if (paused) await page.clock.runFor(100);
  return { context, page };
}

// Sends a command from the page and waits for its answer. The page's commands reach the backend in
// the order it sends them, so every command it sent before has then arrived: a check that something
// was not sent comes after this, never after a pause.
export async function roundTrip(page) {
  await page.evaluate(() => window.__VELTO_TEST_SHELL__.invoke('test:round-trip'));
}

// Waits in real time (the page's clock may be paused) until the condition holds.
export async function until(condition, what, timeoutMs = 15000) {
  const start = Date.now();
  for (;;) {
    if (await condition()) return;
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 10));
  }
}

// Serves the page and launches chromium once for a test file; the getters are valid inside tests.
export function sharedBrowser() {
  const shared = {};
  before(async () => {
    shared.server = await servePage();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}
