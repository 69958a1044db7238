// The benchmark's browser: Debian's Chromium (playwright-core from tests/browser) on the pairing address it
// is given, the viewport of the size given; asks the page to probe a rectangle of each picture and writes
// one JSON line per picture shown: when it came out (ms since the epoch) and the probe's colour.
//   node page.mjs ADDRESS WIDTH HEIGHT X,Y,WxH
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const tests = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'browser', 'node_modules');
const { chromium } = createRequire(tests + '/')('playwright-core');
const [address, width, height, probe] = process.argv.slice(2);
const [x, y, w, h] = probe.split(/[,x]/).map(Number);

// No GPU here: Chromium's own software raster and compositing. SwiftShader (what the e2e tests use) is GL done
// on the CPU and costs a busy picture half its rate on two cores.
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--ignore-certificate-errors', '--no-sandbox'],
});
const context = await browser.newContext({ viewport: { width: Number(width), height: Number(height) }, deviceScaleFactor: 1 });
await context.exposeBinding('velmoraShown', (source, shown) => {
  process.stdout.write(JSON.stringify({ at: shown.at, colour: shown.colour }) + '\n');
});
await context.addInitScript(() =>
  document.addEventListener('velmora-shown', (event) => window.velmoraShown(event.detail)));
const page = await context.newPage();
await page.goto(address);
await page.evaluate((rect) => document.dispatchEvent(new CustomEvent('velmora-probe', { detail: rect })),
  { x, y, width: w, height: h });
process.stdout.write('READY\n');
// Ends with standard input.
process.stdin.resume();
process.stdin.on('end', async () => {
  await browser.close();
  process.exit(0);
});
