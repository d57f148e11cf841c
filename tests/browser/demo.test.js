// The demo in a real browser: Debian's Chromium, driven by playwright-core,
// against the demo as scripts/demo starts it (with --fastcgi when
// ORVO_DEMO_FASTCGI is set: nginx and the programs as FastCGI responders). Each page is saved as a
// screenshot under the build folder, so that a person can look at it.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const SOURCE_DIR = process.env.ORVO_SOURCE_DIR;
const BUILD_DIR = process.env.ORVO_BUILD_DIR;
const SCREENSHOTS = process.env.ORVO_SCREENSHOT_DIR;
const DEMO_ARGS = process.env.ORVO_DEMO_FASTCGI ? ['--no-build', '--fastcgi'] : ['--no-build'];

// The flags of the kit's design note: no sandbox (the tests run as root in
// CI), and none of Chromium's own traffic to the outside.
const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
                        '--disable-component-update', '--disable-sync', '--no-first-run'];

// The order page's fields after the order number, which is new on every visit.
const ORDER_REST = [
  ['Amount', '12.50'],
  ['Currency', 'EUR'],
  ['Description', 'Two coffee mugs'],
  ['CustomerName', 'Zoë Müller'],
];
const ORDER_NUMBER = /^A[0-9A-Z]+-[0-9]{4}$/;

let demo;
let base;
let browser;
let runtime;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The demo command as the README's opening block gives it (its first line),
// so that what a newcomer types is what runs here.
function readmeDemoCommand() {
  const block = fs.readFileSync(path.join(SOURCE_DIR, 'README.md'), 'utf8').split('\n')
    .filter((line) => line.startsWith('    '));
  const words = block.length > 0 ? block[0].replace(/\s+#.*$/, '').trim().split(/\s+/) : [];
  assert.ok(words.length === 1 && words[0].includes('demo'), `README.md's first command is not the demo: ${block[0]}`);
  return words[0];
}

// Starts the demo on a free port; resolves once it prints the address.
function startDemo(port) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(SOURCE_DIR, readmeDemoCommand()), DEMO_ARGS, {
      env: { ...process.env, PORT: String(port), ORVO_DEMO_DIR: runtime, ORVO_BUILD_DIR: BUILD_DIR },
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true, // a process group of its own, stopped whole
    });
    let output = '';
    const timer = setTimeout(() => { stopDemo(child); reject(new Error(`demo did not start:\n${output}`)); }, 30000);
    const collect = (chunk) => {
      output += chunk;
      if (output.includes(`Open http://127.0.0.1:${port}/`)) {
        clearTimeout(timer);
        resolve(child);
      }
    };
    child.stdout.on('data', collect);
    child.stderr.on('data', collect);
    child.once('exit', () => { clearTimeout(timer); reject(new Error(`demo ended:\n${output}`)); });
  });
}

function stopDemo(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const ended = new Promise((resolve) => child.once('exit', resolve));
  try { process.kill(-child.pid, 'SIGINT'); } catch { /* already gone */ }
  const force = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 5000);
  return ended.finally(() => clearTimeout(force));
}

// The page fits the window's width: nothing pushed out of view to the right
// (the sandbox's 64-digit hash in a cell once pushed its "Checked as" column
// out of a 1000-pixel window).
async function assertFitsTheWidth(page, what) {
  const { scrollWidth, clientWidth } = await page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    clientWidth: document.documentElement.clientWidth,
  }));
  assert.ok(scrollWidth <= clientWidth, `${what}: ${scrollWidth} px wide in a window of ${clientWidth} px`);
}

async function screenshot(page, name) {
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

// The order page, filled in and sent to SealForm: resolves on the sealed form
// with the order as the page posted it.
async function sealOrder(page, values) {
  await page.goto(base);
  for (const [name, value] of values) await page.fill(`input[name="${name}"]`, value);
  const order = await page.$$eval('form[name=orderForm] input:not([type=hidden]):not([type=submit])',
    (inputs) => inputs.map((i) => [i.name, i.value]));
  await Promise.all([page.waitForURL('**/cgi-bin/SealForm'), page.click('input[type=submit]')]);
  return order;
}

// The sealed form's text fields in page order, as name and value.
function sealedFields(page) {
  return page.$$eval('form[name=orvoForm] input[type=text]', (inputs) => inputs.map((i) => [i.name, i.value]));
}

// Presses the first Submit button; resolves on the sandbox's answer.
async function submitSealed(page) {
  const [response] = await Promise.all([
    page.waitForResponse('**/cgi-bin/OrvoSandbox'),
    page.click('input[name=submitButton] >> nth=0'),
  ]);
  await page.waitForLoadState();
  return response;
}

// The fields the sandbox lists as received, with how it took each.
function receivedFields(page) {
  return page.$$eval('#fields tr', (rows) => rows.slice(1).map((row) => [...row.cells].map((c) => c.textContent)));
}

before(async () => {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-demo-'));
  // Another process may take the port between the probe and the server.
  for (let attempt = 1; !demo; ++attempt) {
    const port = await freePort();
    try {
      demo = await startDemo(port);
      base = `http://127.0.0.1:${port}/`;
    } catch (error) {
      if (attempt === 3) throw error;
    }
  }
  browser = await chromium.launch({ executablePath: process.env.ORVO_CHROMIUM || '/usr/bin/chromium', args: CHROMIUM_FLAGS });
}, { timeout: 60000 });

// Whatever happens to this process, the demo's group goes with it.
process.on('exit', () => {
  if (demo && demo.exitCode === null && demo.signalCode === null) {
    try { process.kill(-demo.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
});

after(async () => {
  if (browser) await browser.close();
  if (demo) await stopDemo(demo);
  if (runtime) fs.rmSync(runtime, { recursive: true, force: true });
}, { timeout: 30000 });

async function newPage() {
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1000, height: 700 } });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  return page;
}

test('an order is sealed, submitted and found valid', { timeout: 60000 }, async () => {
  const page = await newPage();
  await page.goto(base);
  assert.equal(await page.title(), 'Sample merchant order');
  assert.equal(await page.inputValue('input[name=OrvoUrl]'), '/cgi-bin/OrvoSandbox');
  // Every visit is a new order, with a number of its own.
  const number = await page.inputValue('input[name=OrderNumber]');
  assert.match(number, ORDER_NUMBER);
  await page.reload();
  assert.notEqual(await page.inputValue('input[name=OrderNumber]'), number);
  await screenshot(page, '1-order-page');

  const order = await sealOrder(page, []);
  assert.deepEqual(order, [['OrderNumber', order[0][1]], ...ORDER_REST]);
  assert.match(order[0][1], ORDER_NUMBER);
  assert.equal(await page.title(), 'Sample ORVO OrderHash Generator');
  const fields = await sealedFields(page);
  assert.equal(fields[0][0], 'OrderHash');
  assert.match(fields[0][1], /^[0-9a-f]{64}$/);
  assert.deepEqual(fields.slice(1), order);
  await screenshot(page, '2-sealed-form');

  const response = await submitSealed(page);
  assert.equal(response.status(), 200);
  assert.equal(await page.textContent('h1'), 'OrderHash is valid');
  await assertFitsTheWidth(page, 'the valid page');
  await screenshot(page, '3-sandbox-valid');
  await page.context().close();
});

test('markup characters, escapes and non-ASCII letters come back valid', { timeout: 60000 }, async () => {
  const values = [
    ['OrderNumber', 'A"1<2>3'],
    ['Amount', '1+1=2'],
    ['Currency', '€'],
    ['Description', '100% "Deluxe" <mug> + a%41 %zz'],
    ['CustomerName', 'Zoë Müller á, Łukasiewicz, Иван Ωμέγα'],
  ];
  const page = await newPage();
  await sealOrder(page, values);
  // SealForm's page names no character set; the demo's server labels it
  // UTF-8, as the order page is. Left to guess, Chromium took this very
  // text for windows-1257, showed it garbled and posted the 'á' back as
  // "&#65533;", which the sandbox refused.
  assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
  const fields = await sealedFields(page);
  assert.deepEqual(fields.slice(1), values);
  await screenshot(page, '4-markup-and-letters-sealed');

  const response = await submitSealed(page);
  assert.equal(response.status(), 200);
  assert.equal(await page.textContent('h1'), 'OrderHash is valid');
  const received = (await receivedFields(page)).filter(([, , role]) => role === 'hashed');
  assert.deepEqual(received.map(([name, value]) => [name, value]), values);
  await screenshot(page, '5-markup-and-letters-valid');
  await page.context().close();
});

test('an ampersand ends a value in SealForm, and the shorter order is still valid', { timeout: 60000 }, async () => {
  // SealForm decodes the post before it splits it at '&', so the rest of
  // the value is lost before the hash is made.
  const page = await newPage();
  const order = await sealOrder(page, [['Description', 'Tom & Jerry mugs']]);
  const fields = await sealedFields(page);
  assert.deepEqual(fields.slice(1), [order[0], order[1], order[2], ['Description', 'Tom '], order[4]]);
  const response = await submitSealed(page);
  assert.equal(response.status(), 200);
  assert.equal(await page.textContent('h1'), 'OrderHash is valid');
  await page.context().close();
});

test('a line break does not survive the sealed form, which the ORVO then refuses', { timeout: 60000 }, async () => {
  // A merchant's page may post a line break (from a text area, say);
  // SealForm seals it, but a one-line text field drops it before the post.
  const page = await newPage();
  await page.goto(base);
  await page.evaluate(() => {
    document.querySelector('input[name=Description]').outerHTML = '<textarea name="Description"></textarea>';
  });
  await page.fill('textarea[name=Description]', 'line one\nline two');
  await Promise.all([page.waitForURL('**/cgi-bin/SealForm'), page.click('input[type=submit]')]);
  assert.equal(await page.inputValue('input[name=Description]'), 'line oneline two');
  const response = await submitSealed(page);
  assert.equal(response.status(), 422);
  assert.equal(await page.textContent('h1'), 'Validation error');
  await page.context().close();
});

test('a field changed on the sealed form gives a validation error', { timeout: 60000 }, async () => {
  const page = await newPage();
  await sealOrder(page, []);
  await page.fill('input[name=Amount]', '1.00');
  const response = await submitSealed(page);
  assert.equal(response.status(), 422);
  assert.equal(await page.textContent('h1'), 'Validation error');
  await assertFitsTheWidth(page, 'the validation error');
  await screenshot(page, '6-sandbox-validation-error');
  await page.context().close();
});

test('singleSubmit disables no button, so a second press posts again', { timeout: 60000 }, async () => {
  // Both Submit buttons are named submitButton, so trgForm.submitButton is a
  // collection of the two, and setting its disabled property changes neither.
  const page = await newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  const sealedOrder = await sealOrder(page, []);
  assert.equal(await page.evaluate(() => document.orvoForm.submitButton.constructor.name), 'RadioNodeList');

  // The page cannot be asked while its navigation is held, so it reports the
  // buttons itself, right after the page's own onSubmit guard has run.
  const reports = [];
  page.on('console', (message) => reports.push(message.text()));
  await page.evaluate(() => document.orvoForm.addEventListener('submit', () => {
    const buttons = [...document.querySelectorAll('input[name=submitButton]')];
    console.log(`disabled after submit: ${JSON.stringify(buttons.map((b) => b.disabled))}`);
  }));

  // Hold the posts in the browser, so that the sealed form stays on screen.
  // Playwright waits for a pending navigation before it looks at the page
  // again, so the buttons are found first and then pressed with the mouse.
  const buttons = [await buttonCentre(page, 0), await buttonCentre(page, 1)];
  const posts = [];
  await page.route('**/cgi-bin/OrvoSandbox', (route) => posts.push(route));
  await page.mouse.click(...buttons[0]);
  await waitFor(() => posts.length === 1);
  await page.mouse.click(...buttons[1]);
  await waitFor(() => posts.length === 2);
  assert.deepEqual(reports, ['disabled after submit: [false,false]', 'disabled after submit: [false,false]']);
  assert.equal(posts[1].request().method(), 'POST');
  // The same order twice; each post names the button that sent it, where it stands.
  const order = (route) => route.request().postData().split('&').filter((f) => f !== 'submitButton=Submit');
  assert.deepEqual(order(posts[1]), order(posts[0]));
  assert.deepEqual(errors, []);

  await page.unroute('**/cgi-bin/OrvoSandbox');
  for (const route of posts) await route.continue().catch(() => { /* the first was superseded */ });
  await page.waitForURL('**/cgi-bin/OrvoSandbox');
  // The page shows the answer to the second post: a repeat when the first
  // reached the sandbox, valid when the browser dropped the first on the way.
  assert.match(await page.textContent('h1'), /^(Repeated order|OrderHash is valid)$/);
  await screenshot(page, '7-sandbox-after-two-presses');
  // Either way the sandbox took the order once.
  await page.goto(new URL('/cgi-bin/OrvoSandbox', base).href);
  const listed = await listedOrders(page);
  assert.equal(listed.filter((o) => sameOrder(o.fields, sealedOrder)).length, 1);
  await page.context().close();
});

test('a second submit of a sealed order is refused as a repeat, and the listing has it once', { timeout: 60000 }, async () => {
  const page = await newPage();
  const order = await sealOrder(page, []);
  const sealed = await sealedFields(page);
  let response = await submitSealed(page);
  assert.equal(response.status(), 200);
  assert.equal(await page.textContent('h1'), 'OrderHash is valid');
  const recorded = (await page.textContent('body')).match(/Recorded in the ledger at (\S+Z)\./)[1];

  // Back to the sealed form, as a customer would after a slow answer, and Submit again.
  await page.goBack();
  assert.equal(await page.title(), 'Sample ORVO OrderHash Generator');
  response = await submitSealed(page);
  assert.equal(response.status(), 409);
  assert.equal(await page.textContent('h1'), 'Repeated order');
  assert.match(await page.textContent('body'), new RegExp(`received before, at ${recorded.replace(/\./g, '\\.')},`));
  await screenshot(page, '8-sandbox-repeated-order');

  // The page links to the listing, which shows the order once, newest first.
  await Promise.all([page.waitForURL('**/cgi-bin/OrvoSandbox'), page.click('text=All orders received')]);
  assert.equal(await page.textContent('h1'), 'Orders received');
  const listed = await listedOrders(page);
  assert.deepEqual(listed[0], { received: recorded, seal: `${sealed[0][1].slice(0, 16)}\u2026`,
                                fields: [['submitButton', 'Submit'], ...sealed] });
  assert.equal(listed.filter((o) => sameOrder(o.fields, order)).length, 1);
  await assertFitsTheWidth(page, 'the listing');
  await screenshot(page, '9-sandbox-listing');

  // The order page says where the listing is.
  await page.goto(base);
  await Promise.all([page.waitForURL('**/cgi-bin/OrvoSandbox'), page.click('a[href="/cgi-bin/OrvoSandbox"]')]);
  assert.equal(await page.textContent('h1'), 'Orders received');
  await page.context().close();
});

test('long values without a blank break in their cells, so the sandbox\'s pages fit the window', { timeout: 60000 }, async () => {
  // A link pasted as a description, a customer's name typed without blanks.
  const values = [
    ['Description', `https://shop.example/catalogue/${'mug-'.repeat(40)}deluxe`],
    ['CustomerName', 'Zoë'.repeat(30)],
  ];
  const page = await newPage();
  await sealOrder(page, values);
  const response = await submitSealed(page);
  assert.equal(response.status(), 200);
  await assertFitsTheWidth(page, 'the valid page of long values');
  // The hash and the values break on screen, not in the text that is copied.
  const received = await receivedFields(page);
  assert.match(received.find(([name]) => name === 'OrderHash')[1], /^[0-9a-f]{64}$/);
  assert.deepEqual(received.filter(([name]) => name === 'Description' || name === 'CustomerName')
    .map(([name, value]) => [name, value]), values);
  // "Checked as" stays in view.
  const box = await page.locator('#fields tr >> nth=1 >> td >> nth=2').boundingBox();
  assert.ok(box.x + box.width <= 1000, `"Checked as" ends at ${box.x + box.width} px`);
  await screenshot(page, '10-sandbox-long-values');

  // Back to the sealed form, a value changed: the validation error lists the same values.
  await page.goBack();
  await page.fill('input[name=Amount]', '99.00');
  assert.equal((await submitSealed(page)).status(), 422);
  await assertFitsTheWidth(page, 'the validation error of long values');

  await Promise.all([page.waitForURL('**/cgi-bin/OrvoSandbox'), page.goto(new URL('/cgi-bin/OrvoSandbox', base).href)]);
  await assertFitsTheWidth(page, 'the listing of long values');
  await screenshot(page, '11-sandbox-listing-long-values');
  await page.context().close();
});

// The sandbox's listing: each order's time, shortened seal and fields.
function listedOrders(page) {
  return page.$$eval('#orders > tbody > tr:not(:first-child)', (rows) => rows.map((row) => ({
    received: row.cells[0].textContent,
    seal: row.cells[1].textContent,
    fields: [...row.querySelector('table.order').rows].map((r) => [...r.cells].map((c) => c.textContent)),
  })));
}

// Whether a listed order's fields hold the order page's fields, in order.
function sameOrder(fields, order) {
  const posted = fields.filter(([name]) => name !== 'submitButton' && name !== 'OrderHash');
  return JSON.stringify(posted) === JSON.stringify(order);
}

// Where a Submit button is on the page, scrolled into view.
async function buttonCentre(page, index) {
  const button = page.locator('input[name=submitButton]').nth(index);
  await button.scrollIntoViewIfNeeded();
  const box = await button.boundingBox();
  return [box.x + box.width / 2, box.y + box.height / 2];
}

async function waitFor(condition) {
  const deadline = Date.now() + 10000;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error('timed out');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
