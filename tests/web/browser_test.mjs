// The board's page in a real browser: Debian's chromium, headless, driven
// over the DevTools protocol by puppeteer-core. Starts the real bbs (path in
// argv[2]) with only its web listener, opens the page, sees the welcome art
// in the terminal's buffer, registers with the keyboard, reaches the main
// menu, imports a file as the sysop, opens it in the file reader, fetches it
// through its one-time link and compares the bytes. Then, called again, writes
// a message in the full-screen editor with the browser's editing keys
// (arrows, Home/End, Page Up/Down, Backspace, Delete) and reads the stored
// text back: each key must have reached the board as the key it is.
//   node tests/web/browser_test.mjs build/asan/apps/bbs/bbs
// QUORVALIS_SCREENSHOT=docs/web-welcome.png also saves the welcome screen.
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const { default: puppeteer } = await import(path.join(here, 'node_modules/puppeteer-core/lib/esm/puppeteer/puppeteer-core.js'));

const bbsPath = path.resolve(process.argv[2] || 'build/asan/apps/bbs/bbs');
const chromium = process.env.QUORVALIS_CHROMIUM || '/usr/bin/chromium';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitFor(what, cond, ms = 20000) {
  const until = Date.now() + ms;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvalis-web-'));
const port = await freePort();
fs.writeFileSync(path.join(tmp, 'bbs.yaml'), `bbs:
  name: Browser Test Board
  menus_dir: ${repo}/configs/menus
  screens_dir: ${repo}/configs/screens
  files_dir: ${tmp}/files
database:
  path: ${tmp}/q.sqlite
telnet:
  enabled: false
ssh:
  enabled: false
web:
  addr: 127.0.0.1:${port}
security:
  approve_new_users: false
`);
const content = randomBytes(150000);
const upload = path.join(tmp, 'DEMO.ZIP');
fs.writeFileSync(upload, content);

let log = '';
const bbs = spawn(bbsPath, ['-config', path.join(tmp, 'bbs.yaml')], { cwd: tmp, stdio: ['ignore', 'ignore', 'pipe'] });
bbs.stderr.on('data', (d) => { log += d; });
let browser;
let failed = false;
try {
  await waitFor('the web listener', () => log.includes('web server listening'));

  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    // CI runs as root, where chromium's sandbox cannot start.
    args: ['--no-sandbox', '--disable-gpu', '--window-size=900,640'],
    defaultViewport: { width: 900, height: 640 },
  });
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(`http://127.0.0.1:${port}/`);
  // The terminal's text, row by row, as the caller sees it.
  const screen = () => page.evaluate(() => {
    const b = window.bbs.term.buffer.active;
    const rows = [];
    for (let i = 0; i < b.length; i++) rows.push(b.getLine(i).translateToString(true));
    return rows.join('\n');
  });
  const expect = async (text) => {
    try {
      await waitFor(JSON.stringify(text), async () => (await screen()).includes(text));
    } catch (e) {
      console.error(await screen());
      throw e;
    }
  };
  const type = async (text) => { await page.keyboard.type(text); };
  const enter = async () => { await page.keyboard.press('Enter'); };

  // The welcome art, CP437 blocks and half blocks, arrives as UTF-8.
  await expect('Enter your handle:');
  const welcome = await screen();
  assert.ok(welcome.includes('Browser Test Board'), 'board name on the welcome');
  assert.ok(welcome.includes('\u2588\u2588\u2588'), 'full blocks of the art');
  assert.ok(welcome.includes('\u2584\u2584\u2584') && welcome.includes('\u2580\u2580\u2580'), 'half blocks');
  assert.equal(await page.evaluate(() => [window.bbs.term.cols, window.bbs.term.rows].join('x')), '80x25');
  if (process.env.QUORVALIS_SCREENSHOT) {
    await page.screenshot({ path: process.env.QUORVALIS_SCREENSHOT });
  }

  // Register (the first caller becomes the sysop) and reach the main menu.
  await type('alice'); await enter();
  await expect('(Y/n)'); await enter();
  await expect('chars):'); await type('secret1'); await enter();
  await expect('Confirm password:'); await type('secret1'); await enter();
  await expect('Real name:'); await type('Alice A'); await enter();
  await expect('Main Menu');
  await expect('alice>');

  // A file in the first area, imported by the sysop from the server's disk.
  await type('F'); await enter();
  await expect('Import a file from disk');
  await type('I'); await enter();
  await expect('Import into which area?'); await type('1'); await enter();
  await expect('Server-side file path:'); await type(upload); await enter();
  await expect('Description:'); await type('A demo'); await enter();
  await expect('Imported DEMO.ZIP');

  // The file reader's download gives a link; the browser fetches it.
  await type('F'); await enter();
  await expect('[Up/Down] Move');
  await enter();
  await expect('[D] Download');
  await enter();  // the file reader
  await expect('A demo');
  await type('d');
  await expect('Press any key once the download has finished.');
  const url = (await screen()).match(/http:\/\/\S+\/dl\/[0-9a-f]{32}/)?.[0];
  assert.ok(url, 'a download link on the screen');
  const fetched = await page.evaluate(async (u) => {
    const r = await fetch(u);
    const bytes = new Uint8Array(await r.arrayBuffer());
    let hex = '';
    for (const b of bytes) hex += b.toString(16).padStart(2, '0');
    return { status: r.status, disposition: r.headers.get('content-disposition'), hex };
  }, url);
  assert.equal(fetched.status, 200);
  assert.match(fetched.disposition, /filename="DEMO.ZIP"/);
  const sha = (b) => createHash('sha256').update(b).digest('hex');
  assert.equal(sha(Buffer.from(fetched.hex, 'hex')), sha(content), 'the bytes fetched are the file');
  const again = await page.evaluate(async (u) => (await fetch(u)).status, url);
  assert.equal(again, 404, 'a link works once');
  await page.keyboard.press('Space');
  await expect('Download complete.');
  await waitFor('the download counted', () => log.includes('alice downloaded DEMO.ZIP by link'));

  // The editing keys, in the full-screen editor. Each step starts on a clean
  // terminal, so what it waits for is the board's answer to it.
  const fresh = () => page.evaluate(() => window.bbs.term.reset());
  const press = async (...keys) => { for (const k of keys) await page.keyboard.press(k); };
  const sql = (query) => spawnSync('sqlite3', [path.join(tmp, 'q.sqlite'), query], { encoding: 'utf8' }).stdout;
  await page.reload();
  await expect('Enter your handle:');
  await type('alice'); await enter();
  await expect('Password:'); await type('secret1'); await fresh(); await enter();
  await expect('alice>');
  await fresh(); await type('P'); await enter();
  await expect('Choice:'); await fresh(); await type('E'); await enter();
  await expect('Editor: full screen.');
  await fresh(); await type('Q'); await enter();
  await expect('alice>'); await fresh(); await type('M'); await enter();
  await expect('alice>'); await fresh(); await type('A'); await enter();
  await expect('[Up/Down] Move'); await fresh(); await enter();
  await expect('[P] Post'); await type('p');
  await expect('Subject:'); await fresh(); await type('Keys'); await enter();
  await expect('Ctrl-Z save');
  // Home, Delete, End, Left, Backspace on the first line.
  await type('xhello wrld');
  await press('Home', 'Delete', 'End', 'ArrowLeft', 'ArrowLeft', 'ArrowLeft');
  await type('o');
  await press('End'); await type('!?'); await press('Backspace', 'Enter');
  const lines = 40;
  for (let i = 2; i <= lines; i++) { await type('L' + String(i).padStart(2, '0')); await enter(); }
  await expect('L' + lines);
  // The editor's text rows: between its title row and its status row.
  const rows = (await screen()).split('\n').slice(-25);
  const textRows = rows.findIndex((r) => r.includes('Ctrl-Z save')) - 1;
  assert.ok(textRows > 1 && textRows < lines - 1, `editor text rows: ${textRows}`);
  // From the empty last line: a page up, a mark; a page down, a mark; up, to
  // the end, a mark.
  await press('PageUp', 'Home'); await type('u');
  await press('PageDown'); await type('d');
  await press('ArrowUp', 'End'); await type('<');
  await page.keyboard.down('Control'); await page.keyboard.press('z'); await page.keyboard.up('Control');
  await waitFor('the message stored', () => sql("SELECT COUNT(*) FROM messages WHERE subject = 'Keys'").trim() === '1');
  const want = ['hello world!'];
  for (let i = 2; i <= lines; i++) want.push('L' + String(i).padStart(2, '0'));
  const up = lines + 1 - textRows;  // the line a page above the last, 1-based
  want[up - 1] = 'u' + want[up - 1];
  want[lines - 1] += '<';
  want.push('d');
  assert.equal(sql("SELECT body FROM messages WHERE subject = 'Keys'").replace(/\n$/, ''), want.join('\n'));
  assert.deepEqual(pageErrors, [], 'no script errors on the page');
  console.log('1 passed, 0 failed');
} catch (e) {
  failed = true;
  console.error(e);
  console.error('--- bbs log ---\n' + log);
  console.log('0 passed, 1 failed');
} finally {
  if (browser) await browser.close();
  bbs.kill('SIGTERM');
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
