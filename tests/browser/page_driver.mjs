// Drives the development service's pages in headless Chromium (Debian's /usr/bin/chromium, through
// puppeteer-core) the way a person uses them, and takes screenshots on the way.
//
//   node page_driver.mjs device --modules <node_modules> --url <approval page> --action approve|deny|none
//        --screenshot <page.png> [--after <outcome.png>] [--code <user code>] [--profile <dir>] [--limit <s>]
//     Opens the approval page, saves a screenshot, checks that the page shows the user code (--code, or
//     the user_code of the address), presses the button of the action, waits for the outcome and saves
//     the second screenshot. Prints "user code: <code>" and, after a button, "outcome: <text>".
//   node page_driver.mjs status --modules <node_modules> --url <status page> --screenshot <page.png> ...
//     Opens the status page, saves a screenshot and prints "agent: <name>" for each row of its agents.
//
// Any failure ends with status 1 and a message on standard error; passing the time limit (--limit,
// 30 seconds by default) ends with status 2.

import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { parseArgs } from 'node:util';

const kChromium = '/usr/bin/chromium';

function fail(message) {
  throw new Error(message);
}

function options() {
  const { values, positionals } = parseArgs({
    allowPositionals: true,
    options: {
      modules: { type: 'string' },
      url: { type: 'string' },
      action: { type: 'string', default: 'none' },
      screenshot: { type: 'string' },
      after: { type: 'string' },
      code: { type: 'string' },
      profile: { type: 'string' },
      limit: { type: 'string', default: '30' },
    },
  });
  const mode = positionals[0];
  if (positionals.length !== 1 || !['device', 'status'].includes(mode)) fail('the mode is "device" or "status"');
  for (const name of ['modules', 'url', 'screenshot']) {
    if (!values[name]) fail(`--${name} is missing`);
  }
  if (!['approve', 'deny', 'none'].includes(values.action)) fail(`unknown action "${values.action}"`);
  if (values.action !== 'none' && !values.after) fail('--after is needed to press a button');
  const limit = Number(values.limit);
  if (!(limit > 0)) fail(`--limit must be a number of seconds, not "${values.limit}"`);
  return { mode, ...values, limit };
}

// puppeteer-core from the build tree's node_modules, which need not lie beside this script.
function loadPuppeteer(modules) {
  const require = createRequire(path.join(path.resolve(modules), '..', 'package.json'));
  try {
    return require('puppeteer-core');
  } catch (error) {
    fail(`cannot load puppeteer-core from ${modules} (the build installs it with npm): ${error.message}`);
  }
}

async function open(page, url) {
  const reply = await page.goto(url, { waitUntil: 'load' });
  if (!reply) fail(`no reply for ${url}`);
  if (!reply.ok()) fail(`${url} answered ${reply.status()}`);
}

async function textOf(page, selector, what) {
  const element = await page.waitForSelector(selector, { timeout: 5000 }).catch(() => null);
  if (!element) fail(`the page has no ${what} (${selector})`);
  return (await element.evaluate((node) => node.textContent)).trim();
}

async function device(page, settings) {
  await open(page, settings.url);
  await page.screenshot({ path: settings.screenshot, fullPage: true });
  const expected = settings.code ?? new URL(settings.url).searchParams.get('user_code');
  const shown = await textOf(page, '#user-code', 'user code');
  if (expected && shown !== expected) fail(`the page shows the user code "${shown}", not "${expected}"`);
  console.log(`user code: ${shown}`);
  if (settings.action === 'none') return;

  const button = `#${settings.action}`;
  if (!(await page.$(button))) fail(`the page has no button ${button}`);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(button)]);
  const outcome = await textOf(page, '#outcome', 'outcome');
  await page.screenshot({ path: settings.after, fullPage: true });
  console.log(`outcome: ${outcome}`);
}

async function status(page, settings) {
  await open(page, settings.url);
  await page.screenshot({ path: settings.screenshot, fullPage: true });
  await textOf(page, '#projects', 'projects table');
  await textOf(page, '#agents', 'agents table');
  // An agent's row has a cell for each column, its name first; a note such as "no machine yet" spans them.
  const names = await page.$$eval('#agents tr', (rows) =>
    rows.map((row) => [...row.querySelectorAll('td')]).filter((cells) => cells.length > 1)
      .map((cells) => cells[0].textContent.trim()));
  for (const name of names) console.log(`agent: ${name}`);
}

async function main() {
  const settings = options();
  const puppeteer = loadPuppeteer(settings.modules);
  let browser;
  const timer = setTimeout(() => {
    console.error(`page_driver: gave up after ${settings.limit} seconds`);
    browser?.process()?.kill('SIGKILL');
    process.exit(2);
  }, settings.limit * 1000);
  timer.unref();

  if (!existsSync(kChromium)) fail(`no Chromium at ${kChromium} (scripts/bootstrap installs Debian's chromium)`);
  browser = await puppeteer.launch({
    executablePath: kChromium,
    headless: true,
    userDataDir: settings.profile,
    // The pages are the tests' own on loopback; the sandbox needs namespaces that a container (and
    // root, always) does not give Chromium.
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
  });
  let page;
  try {
    page = await browser.newPage();
    page.setDefaultTimeout(10000);
    await (settings.mode === 'device' ? device : status)(page, settings);
  } catch (error) {
    // What the page showed when it went wrong, for the test's artefacts.
    await page?.screenshot({ path: settings.after ?? settings.screenshot, fullPage: true }).catch(() => {});
    throw error;
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(`page_driver: ${error.message}`);
  process.exit(1);
});
