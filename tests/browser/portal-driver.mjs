// Plays the person at the browser for the end-to-end tests: opens a portal
// page in Debian's Chromium (headless), checks it reads well at a phone's
// width and without JavaScript, fills its form by typing, presses its button
// and reports the page it ends on.
//
//   node portal-driver.mjs signin|gate URL
//
// Environment:
//   ORBALUNE_BROWSER_MODULES  the folder holding node_modules/puppeteer-core
//   ORBALUNE_BROWSER_CA       the service's CA (PEM), trusted through a fresh
//                             NSS database, never by ignoring certificate errors
//   ORBALUNE_BROWSER_EMAIL, ORBALUNE_BROWSER_PASSWORD  the account to use
//   ORBALUNE_BROWSER_SHOTS    where to keep screenshots (optional)
//   ORBALUNE_BROWSER_RESULT   file that receives one JSON line with the outcome
//   CHROMIUM                  the browser (default: chromium on PATH)
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';

const [mode, url] = process.argv.slice(2);
const env = process.env;
const require = createRequire(path.join(env.ORBALUNE_BROWSER_MODULES || '.', 'node_modules', '/'));
const puppeteer = require('puppeteer-core');

function findChromium() {
  if (env.CHROMIUM) return env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error('no chromium on PATH');
}

const shots = env.ORBALUNE_BROWSER_SHOTS;
let shot = 0;
async function screenshot(page, name) {
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  shot += 1;
  await page.screenshot({ path: path.join(shots, `browser-${mode}-${String(shot).padStart(2, '0')}-${name}.png`), fullPage: true });
}

// Every visible field has a label and an autocomplete hint, and nothing is
// wider than the phone's screen.
async function checkPage(page) {
  return page.evaluate(() => {
    const problems = [];
    for (const input of document.querySelectorAll('input:not([type=hidden])')) {
      if (!input.labels || input.labels.length === 0) problems.push(`field ${input.name} has no label`);
      if (!input.getAttribute('autocomplete')) problems.push(`field ${input.name} has no autocomplete hint`);
    }
    if (document.documentElement.scrollWidth > window.innerWidth + 1) {
      problems.push(`page is ${document.documentElement.scrollWidth} px wide at ${window.innerWidth} px`);
    }
    for (const button of document.querySelectorAll('button')) {
      const box = button.getBoundingClientRect();
      if (box.right > window.innerWidth + 1 || box.width < 1) problems.push(`button "${button.textContent}" is off screen`);
    }
    return problems;
  });
}

async function typeInto(page, selector, text) {
  await page.click(selector);
  await page.type(selector, text);
}

async function submit(page, name) {
  await screenshot(page, `${name}-filled`);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
}

// Chromium on Linux trusts the CAs of $HOME/.pki/nssdb besides the system's.
function homeTrusting(ca) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'orbalune-browser-home-'));
  if (ca) {
    const db = path.join(home, '.pki', 'nssdb');
    fs.mkdirSync(db, { recursive: true });
    execFileSync('certutil', ['-N', '-d', `sql:${db}`, '--empty-password']);
    execFileSync('certutil', ['-A', '-d', `sql:${db}`, '-t', 'C,,', '-n', 'orbalune-demo', '-i', ca]);
  }
  return home;
}

async function main() {
  const home = homeTrusting(env.ORBALUNE_BROWSER_CA);
  const userData = fs.mkdtempSync(path.join(os.tmpdir(), 'orbalune-chromium-'));
  const args = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', `--user-data-dir=${userData}`];
  // Chromium refuses to start as root with its sandbox on.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: findChromium(),
    args,
    headless: true,
    env: { ...env, HOME: home },
  });
  const outcome = { mode, problems: [], pages: [] };
  try {
    const page = await browser.newPage();
    // A phone's screen, and no script: the pages must work with neither.
    await page.setViewport({ width: 360, height: 740, deviceScaleFactor: 1 });
    await page.setJavaScriptEnabled(false);
    const record = async (name) => {
      outcome.pages.push({ name, title: await page.title(), text: (await page.$eval('body', (b) => b.innerText)).slice(0, 400) });
      for (const problem of await checkPage(page)) outcome.problems.push(`${name}: ${problem}`);
      await screenshot(page, name);
    };
    const response = await page.goto(url, { waitUntil: 'load' });
    if (!response || !response.ok()) throw new Error(`${url} answered ${response ? response.status() : 'nothing'}`);
    await record('form');
    await typeInto(page, 'input[name=email]', env.ORBALUNE_BROWSER_EMAIL);
    await typeInto(page, 'input[name=password]', env.ORBALUNE_BROWSER_PASSWORD);
    await submit(page, 'form');
    await record('after-sign-in');
    if (mode === 'gate') {
      // The gate's own page has one button that clears it.
      await submit(page, 'gate');
      await record('after-gate');
    }
  } catch (error) {
    outcome.error = String(error && error.message ? error.message : error);
  } finally {
    await browser.close();
    fs.rmSync(userData, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  }
  const line = JSON.stringify(outcome);
  if (env.ORBALUNE_BROWSER_RESULT) fs.appendFileSync(env.ORBALUNE_BROWSER_RESULT, line + '\n');
  console.log(line);
  process.exitCode = outcome.error ? 1 : 0;
}

main();
