// Browser displays end to end: Debian's Chromium (playwright-core, no browser download) against the real
// velmora binary on a stand (BrowserStand) of the desktop VELMORA_BROWSER_DESKTOP names: x11 (a dummy Xorg,
// the default) or gnome (headless Mutter with PipeWire).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import tls from 'node:tls';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const chromiumPath = '/usr/bin/chromium';
const standPath = process.env.VELMORA_BROWSER_STAND;
const desktop = process.env.VELMORA_BROWSER_DESKTOP || 'x11';
const required = !['', '0', undefined].includes(process.env.VELMORA_REQUIRE_STANDS);

function missing() {
  // playwright-core exits at once on an older Node.js (Debian 12's own nodejs is 18); run.sh runs these
  // tests with the one package-lock.json pins, where npm ci installed it.
  const nodeMajor = Number(process.versions.node.split('.')[0]);
  if (nodeMajor < 20)
    return 'Node.js ' + process.versions.node + ' is older than the 20 playwright-core needs (scripts/bootstrap.sh installs the one tests/browser pins)';
  if (!existsSync(chromiumPath)) return 'no ' + chromiumPath + ' (Debian package chromium; scripts/bootstrap.sh)';
  if (!existsSync(join(here, 'node_modules', 'playwright-core')))
    return 'no playwright-core in tests/browser/node_modules (scripts/bootstrap.sh runs npm ci there)';
  if (!standPath || !existsSync(standPath)) return 'VELMORA_BROWSER_STAND names no stand binary';
  return null;
}

// One stand process: commands out, one JSON answer in for each.
class Stand {
  static async open() {
    const stand = new Stand();
    stand.process = spawn(standPath, [desktop], { stdio: ['pipe', 'pipe', 'inherit'] });
    stand.lines = createInterface({ input: stand.process.stdout })[Symbol.asyncIterator]();
    const first = await stand.next();
    if (first.unavailable) {
      stand.close();
      return { unavailable: first.unavailable };
    }
    return stand;
  }

  async next() {
    const { value, done } = await this.lines.next();
    if (done) throw new Error('the stand ended');
    return JSON.parse(value);
  }

  async ask(command) {
    this.process.stdin.write(command + '\n');
    const answer = await this.next();
    if (!answer.ok) {
      const output = command === 'output' ? '' : (await this.ask('output')).output;
      throw new Error(command + ': ' + answer.error + '\n' + output);
    }
    return answer;
  }

  close() {
    this.process.stdin.end();
    this.process.kill('SIGTERM');
  }
}

const { chromium } = missing() ? {} : createRequire(join(here, 'node_modules') + '/')('playwright-core');

async function launch() {
  return chromium.launch({
    executablePath: chromiumPath,
    // The certificate is this installation's own, self-signed; a user accepts it once.
    args: ['--ignore-certificate-errors', '--no-sandbox', '--use-gl=swiftshader', '--enable-unsafe-swiftshader'],
  });
}

// The pairing address for this machine's loopback (the address printed names the LAN's, if any).
function local(address, port) {
  const url = new URL(address);
  return `https://127.0.0.1:${port}/${url.hash}`;
}

async function streaming(page) {
  await page.waitForFunction(() => document.body.dataset.state === 'streaming' && Number(document.body.dataset.frames) > 0,
    null, { timeout: 30000 });
}

// The test pattern's colour at (x, y): the diagonal gradient, the block at the centre.
function patternAt(x, y, width, height) {
  const block = { x: width / 2 - width / 8, y: height / 2 - height / 8, w: width / 4, h: height / 4 };
  if (x >= block.x && x < block.x + block.w && y >= block.y && y < block.y + block.h) return [32, 200, 240];
  const t = (x * width + y * height) / (width * width + height * height);
  return [200 + (30 - 200) * t, 40 + (90 - 40) * t, 60 + (210 - 60) * t];
}

// The page's pixels at these points as shown (the canvas belongs to the decoder's worker, so it is read back
// from a screenshot, decoded in the page itself).
async function canvasAt(page, points) {
  const png = (await page.screenshot()).toString('base64');
  return page.evaluate(async ([data, pts]) => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const ctx = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
    ctx.drawImage(bitmap, 0, 0);
    return pts.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }, [png, points]);
}

// Waits until the canvas shows the pattern at these points (video settles over a few frames).
async function showsPattern(page, width, height) {
  const points = [[width / 2, height / 2], [width * 0.1, height * 0.1], [width * 0.9, height * 0.9], [width * 0.9, height * 0.1]]
    .map(([x, y]) => [Math.round(x), Math.round(y)]);
  let seen = [];
  for (let i = 0; i < 100; i++) {
    seen = await canvasAt(page, points);
    const near = seen.every((rgb, n) => rgb.every((v, c) => Math.abs(v - patternAt(...points[n], width, height)[c]) <= 24));
    if (near) return true;
    await page.waitForTimeout(100);
  }
  assert.fail('the canvas does not show the pattern: ' + JSON.stringify({ points, seen }));
}

// A raw request over TLS; the status line's code, or null when the server closed without one.
function rawStatus(port, bytes) {
  return new Promise((resolve) => {
    const socket = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false }, () => socket.write(bytes));
    let answer = '';
    socket.on('data', (d) => (answer += d));
    socket.on('error', () => {});
    socket.on('close', () => {
      const m = /^HTTP\/1\.1 (\d{3})/.exec(answer);
      resolve(m ? Number(m[1]) : null);
    });
  });
}

// A WebSocket upgrade with this Origin: the status the server answered (101 when it upgraded).
function upgradeStatus(port, origin) {
  return new Promise((resolve, reject) => {
    const headers = {
      Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Host: `127.0.0.1:${port}`,
    };
    if (origin) headers.Origin = origin;
    const request = https.request({ host: '127.0.0.1', port, path: '/link', headers, rejectUnauthorized: false });
    request.on('upgrade', (response, socket) => {
      socket.destroy();
      resolve(response.statusCode);
    });
    request.on('response', (response) => {
      response.resume();
      resolve(response.statusCode);
    });
    request.on('error', reject);
    request.end();
  });
}

const why = missing();
if (why && required) throw new Error('VELMORA_REQUIRE_STANDS is set, but ' + why);

// Each test has its own stand (X server, velmora, settings) and its own browser.
function standTest(name, body) {
  test(name, { skip: why || false }, async (t) => {
    const stand = await Stand.open();
    if (stand.unavailable) {
      if (required) throw new Error('VELMORA_REQUIRE_STANDS is set, but the stand is unavailable: ' + stand.unavailable);
      return t.skip(stand.unavailable);
    }
    const browser = await launch();
    try {
      await body(stand, browser);
    } finally {
      await browser.close();
      stand.close();
    }
  });
}

standTest('a paired page shows the display, its tap lands there, its resize resizes it', async (stand, browser) => {
  const started = await stand.ask('start');
  const context = await browser.newContext({ viewport: { width: 800, height: 600 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  await page.goto(local(started.pairing, started.port));
  assert.ok(!page.url().includes('#'), 'the secret stays in the address: ' + page.url());

  const display = await stand.ask('display 800 600');
  await stand.ask('show 800 600');
  await streaming(page);
  await showsPattern(page, 800, 600);

  // The picture client's window fills that monitor: a tap in the page's middle clicks the window's.
  assert.deepEqual([display.width, display.height], [800, 600]);
  let press;
  for (let tap = 0; tap < 3 && !press; tap++) {
    await page.mouse.click(400, 300);
    press = await stand.ask('press').catch(() => null);
  }
  assert.ok(press, 'no click reached the window');
  assert.ok(Math.abs(press.x - 400) <= 1 && Math.abs(press.y - 300) <= 1, 'the click landed at ' + [press.x, press.y]);
  const workers = page.workers().map((w) => new URL(w.url()).pathname);
  assert.deepEqual(workers, ['/decoder.js'], 'the stream is not decoded in the worker');

  await page.setViewportSize({ width: 640, height: 480 });
  await stand.ask('display 640 480');
  await context.close();
});

standTest('a paired browser comes back without pairing, also after Velmora restarts; its credential kept as a hash', async (stand, browser) => {
  const { port } = await stand.ask('start');
  const context = await browser.newContext({ viewport: { width: 640, height: 480 } });
  const first = await context.newPage();
  const { pairing, lines } = await stand.ask('pairing 0');
  await first.goto(local(pairing, port));
  await streaming(first);
  // The next address follows the one just spent.
  await stand.ask('pairing ' + lines);

  const [cookie] = (await context.cookies()).filter((c) => c.name === 'velmora_credential');
  assert.ok(cookie, 'no credential cookie');
  assert.deepEqual([cookie.secure, cookie.httpOnly, cookie.sameSite], [true, true, 'Strict']);
  const settings = readFileSync(join((await stand.ask('config')).config, 'Velmora', 'Velmora.conf'), 'utf8');
  assert.ok(!settings.includes(cookie.value), 'the credential itself is stored');
  assert.ok(settings.includes(createHash('sha256').update(cookie.value).digest('hex')), 'its hash is not');

  await first.close();
  const again = await context.newPage();
  await again.goto(`https://127.0.0.1:${port}/`);
  await streaming(again);

  // Velmora goes and comes back: the open page reconnects by itself, still remembered.
  const shownBefore = Number(await again.evaluate(() => document.body.dataset.frames));
  await stand.ask('restart');
  await stand.ask('line 0 [App] Link up over Browser');
  await again.waitForFunction((n) => Number(document.body.dataset.frames) > n, shownBefore, { timeout: 30000 });
  assert.equal(await again.evaluate(() => document.body.dataset.state), 'streaming');
  await context.close();
});

standTest('a USB tablet takes the display from the page, which takes it back once the tablet goes', async (stand, browser) => {
  const started = await stand.ask('start');
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  const page = await context.newPage();
  await page.goto(local(started.pairing, started.port));
  await streaming(page);

  await stand.ask('plug');
  await page.waitForFunction(() => document.body.dataset.state === 'waiting', null, { timeout: 30000 });
  await stand.ask('display 1024 768');

  const { lines } = await stand.ask('unplug');
  await stand.ask(`line ${lines} [App] Link up over Browser`);
  const shown = Number(await page.evaluate(() => document.body.dataset.frames));
  await page.waitForFunction((n) => document.body.dataset.state === 'streaming' && Number(document.body.dataset.frames) > n,
    shown, { timeout: 30000 });
  await stand.ask('display 800 600');
  await context.close();
});

standTest('wrong and spent secrets are refused and nothing is streamed', async (stand, browser) => {
  const { port } = await stand.ask('start');
  const { pairing, lines } = await stand.ask('pairing 0');
  const paired = await browser.newContext();
  await (await paired.newPage()).goto(local(pairing, port));
  const next = await stand.ask('pairing ' + lines);

  const secret = new URL(pairing).hash.slice(1);
  for (const [name, fragment] of [['spent', secret], ['wrong', 'A'.repeat(secret.length)]]) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`https://127.0.0.1:${port}/#${fragment}`);
    await page.waitForFunction(() => document.body.dataset.state === 'refused', null, { timeout: 15000 });
    assert.equal(await page.evaluate(() => document.body.dataset.frames), undefined, name + ': frames came');
    await context.close();
  }
  // Right after wrong ones, this address waits: even the good secret is not looked at.
  const waiting = await (await browser.newContext()).newPage();
  await waiting.goto(local(next.pairing, port));
  await waiting.waitForFunction(() => document.body.dataset.state === 'refused', null, { timeout: 15000 });
  assert.match(await waiting.textContent('#note'), /Too many wrong pairing codes/);
  // The secrets appear only where they are meant to: the pairing lines on standard output.
  const { output } = await stand.ask('output');
  const leaks = output.split('\n').filter((l) => l.includes(secret) && !l.startsWith('Pair a browser: '));
  assert.deepEqual(leaks, []);
  await paired.close();
});

standTest('an expired pairing address is refused', async (stand, browser) => {
  // Addresses last a second here; the next one is printed once the first expired.
  const { port, pairing, lines } = await stand.ask('start --browser-pairing-lifetime 1');
  await stand.ask('pairing ' + lines);
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(local(pairing, port));
  await page.waitForFunction(() => document.body.dataset.state === 'refused', null, { timeout: 15000 });
  assert.match(await page.textContent('#note'), /wrong, used or expired/);
  assert.equal(await page.evaluate(() => document.body.dataset.frames), undefined, 'frames came');
  await context.close();
});

standTest('a browser without WebCodecs is told which browsers work, and nothing connects', async (stand, browser) => {
  const { port, pairing } = await stand.ask('start');
  const context = await browser.newContext();
  await context.addInitScript(() => delete window.VideoDecoder);
  const page = await context.newPage();
  await page.goto(local(pairing, port));
  await page.waitForFunction(() => document.body.dataset.state === 'unsupported', null, { timeout: 15000 });
  const note = await page.textContent('#note');
  for (const name of ['Chrome', 'Edge', 'Safari 16.4', 'Firefox 130']) assert.ok(note.includes(name), note);
  const { output } = await stand.ask('output');
  assert.ok(!output.includes('Browser at'), 'the page connected: ' + output);
  await context.close();
});

standTest('an upgrade from another origin is refused', async (stand, browser) => {
  const { port } = await stand.ask('start');
  const cases = [
    ['another site', 'https://evil.example', 403],
    ['no origin', null, 403],
    ['plain http', `http://127.0.0.1:${port}`, 403],
    ['the page itself', `https://127.0.0.1:${port}`, 101],
  ];
  for (const [name, origin, status] of cases) assert.equal(await upgradeStatus(port, origin), status, name);
});

standTest('malformed and oversized requests are refused, idle connections do not stop the page', async (stand, browser) => {
  const { port } = await stand.ask('start');
  const cases = [
    ['a head past 8 KiB', 'GET / HTTP/1.1\r\nX-Fill: ' + 'a'.repeat(9000) + '\r\n\r\n', 431],
    ['a body on a GET', 'GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello', 400],
    ['not HTTP/1.1', 'GET / HTTP/1.0\r\n\r\n', 400],
    ['a method it does not serve', 'DELETE / HTTP/1.1\r\n\r\n', 405],
    ['a path it does not serve', 'GET /etc/passwd HTTP/1.1\r\n\r\n', 404],
  ];
  for (const [name, bytes, status] of cases) assert.equal(await rawStatus(port, bytes), status, name);

  const idle = [];
  for (let i = 0; i < 80; i++) idle.push(tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false }).on('error', () => {}));
  const context = await browser.newContext();
  const page = await context.newPage();
  const response = await page.goto(`https://127.0.0.1:${port}/`);
  assert.equal(response.status(), 200);
  const csp = response.headers()['content-security-policy'];
  assert.match(csp, /default-src 'none'/);
  assert.match(csp, /worker-src 'self'/);
  for (const socket of idle) socket.destroy();
  await context.close();
});
