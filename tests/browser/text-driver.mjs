// Draws a page of text in Debian's Chromium (headless) and keeps a
// screenshot, for the end-to-end test that sets the client's shaped text
// beside a browser's.
//
//   node text-driver.mjs PAGE.html SHOT.png WIDTH HEIGHT
//
// Environment: ORBALUNE_BROWSER_MODULES (the folder holding
// node_modules/puppeteer-core), CHROMIUM (default: chromium on PATH).
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [page, shot, width, height] = process.argv.slice(2);
const require = createRequire(path.join(process.env.ORBALUNE_BROWSER_MODULES || '.', 'node_modules', '/'));
const puppeteer = require('puppeteer-core');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error('no chromium on PATH');
}

const browser = await puppeteer.launch({
  executablePath: findChromium(),
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
});
try {
  const tab = await browser.newPage();
  await tab.setViewport({ width: Number(width), height: Number(height) });
  await tab.goto(pathToFileURL(path.resolve(page)).href, { waitUntil: 'load' });
  await tab.screenshot({ path: shot });
} finally {
  await browser.close();
}
