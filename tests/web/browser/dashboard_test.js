// The dashboard in Debian's Chromium against a real trvx-web recording a real headless client
// and server on the simulator: the Overview follows a mains failure and its return live, the
// outage shows in History, Outages and its CSV, a hostile location stays text, Polish under
// Accept-Language: pl, and a picture of every page in both languages and schemes.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const assert = require('assert/strict');
const { chromium } = require('playwright-core');

// The protocol carries at most 32 bytes of location.
const HOSTILE = '<script>__pwned=1</script>';
const PAGES = ['index', 'history', 'outages', 'energy', 'events'];
const shots = process.env.TRVX_SHOTS || path.join(process.cwd(), 'dashboard-screens');

// The fixture on its pipes: lines in, answers out.
function startFixture(extra) {
  const args = [...(extra || []), process.env.TRVX_WEB, process.env.TRVX_PAGES, HOSTILE];
  const child = spawn(process.env.TRVX_FIXTURE, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (l) => { const w = waiting.shift(); if (w) w(l); });
  const next = () => new Promise((resolve) => waiting.push(resolve));
  return {
    child,
    next,
    async send(command) { child.stdin.write(command + '\n'); return next(); },
    quit() { child.stdin.end('quit\n'); return exited; },
  };
}

// WCAG contrast of two computed "rgb(...)" colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const s = Number(v) / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

async function newPage(browser, base, options) {
  const context = await browser.newContext(Object.assign({ viewport: { width: 1100, height: 900 } }, options));
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push('error: ' + e.message));
  // The event stream cut by leaving the page is not a fault of the page.
  page.on('console', (m) => {
    if (m.type() === 'error' && !/net::ERR_(SOCKET_NOT_CONNECTED|ABORTED)/.test(m.text())) page.problems.push('console: ' + m.text());
  });
  page.on('requestfailed', (r) => {
    if (!r.url().endsWith('/api/v1/stream')) page.problems.push('failed: ' + r.url() + ' ' + r.failure().errorText);
  });
  page.on('request', (r) => { if (!r.url().startsWith(base)) page.problems.push('third-party request: ' + r.url()); });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => console.error('CSP ' + e.violatedDirective + ' ' + e.sourceFile));
  });
  return page;
}

// Polls `fn` in the page until it holds (page.waitForFunction compiles its predicate with
// eval, which the pages' policy rightly refuses).
async function waitFor(page, fn, arg, timeout) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await page.evaluate(fn, arg).catch(() => false)) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + fn.toString());
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function live() {
  const fixture = startFixture();
  const first = await fixture.next();
  if (first.startsWith('SKIP')) { console.log(first); return false; }
  assert.match(first, /^READY /, first);
  const base = first.slice(6);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });
  try {
    const page = await newPage(browser, base, { extraHTTPHeaders: { 'Accept-Language': 'en-GB,en;q=0.9' } });
    await page.goto(base);
    await waitFor(page, () => document.querySelector('#cards .card [data-state="0"]'), null, 60000);
    // The hostile location is the card's text, and nothing of it ran or became an element.
    const card = page.locator('#cards .card').first();
    assert.equal(await card.locator('.name').textContent(), HOSTILE);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await card.locator('script').count(), 0);
    assert.equal(await page.locator('#cards [role=status]').first().textContent(), 'Normal');
    assert.equal(await page.locator('#not-protected').isHidden(), true);

    // A mains failure and its return, followed live: the page is never reloaded.
    await page.evaluate(() => { window.__samePage = true; });
    const failedAt = Date.now();
    console.log('upsim:', await fixture.send('mains fail'));
    await waitFor(page, () => document.querySelector('#cards [role=status]').dataset.state === '1', null, 30000);
    console.log('overview shows the mains failure after ' + (Date.now() - failedAt) + ' ms');
    assert.equal(await page.locator('#cards [role=status]').first().textContent(), 'On battery');
    const colours = await page.locator('#cards [role=status]').first().evaluate((n) => [getComputedStyle(n).color, getComputedStyle(n).backgroundColor]);
    assert.ok(contrast(...colours) >= 4.5, 'state badge contrast ' + colours);
    assert.ok(await page.locator('#cards .countdown').first().isVisible(), 'the shutdown countdown shows');
    await page.waitForTimeout(6000);
    console.log('upsim:', await fixture.send('mains return'));
    await waitFor(page, () => document.querySelector('#cards [role=status]').dataset.state === '0', null, 30000);
    assert.equal(await page.evaluate(() => window.__samePage), true);

    // The spell in Outages and in its CSV, once the store has closed it (it writes in batches).
    let row;
    let start = 0;
    for (const end = Date.now() + 60000; ;) {
      await page.goto(base + 'outages.html?range=1h');
      // Listed once the store has committed the spell (at most a batch after it began).
      await waitFor(page, () => document.body.dataset.count !== undefined, null, 30000);
      row = page.locator('#outages-table tbody tr').first();
      const listed = Number(await page.evaluate(() => document.body.dataset.count)) >= 1;
      start = listed ? Number(await row.getAttribute('data-start')) : 0;
      if (listed && /Mains returned/.test(await row.textContent())) break;
      if (Date.now() > end) assert.fail('the spell never closed: ' + (listed ? await row.textContent() : 'not listed'));
      await page.waitForTimeout(2000);
    }
    assert.ok(start >= failedAt - 5000 && start <= Date.now(), 'outage start ' + start);
    const csvHref = await page.locator('#csv').getAttribute('href');
    const csv = await (await page.request.get(base.replace(/\/$/, '') + csvHref)).text();
    assert.ok(csv.split('\r\n').some((l) => l.includes(',' + start + ',') || l.startsWith('1,' + start) || l.includes(String(start))), csv);
    assert.match(csv, /mains-returned/);

    // History draws its plots with the spell shaded: the underlay's colour is under the spell.
    const opened = Date.now();
    await page.goto(base + 'history.html?range=1h');
    await waitFor(page, () => document.body.dataset.firstPlot && Number(document.body.dataset.outages) >= 1, null, 30000);
    console.log('history: first plot ' + (await page.evaluate(() => document.body.dataset.firstPlot)) + ' ms after navigation (' +
      (await page.evaluate(() => document.body.dataset.rows)) + ' rows, tier ' + (await page.evaluate(() => document.body.dataset.tier)) + '); wall ' + (Date.now() - opened) + ' ms');
    const shaded = await page.evaluate((s) => {
      const g = window.trvxGraphs[0];
      const area = g.getArea();
      const x = Math.round(g.toDomXCoord(s + 3000));
      const ctx = g.hidden_.getContext('2d');
      const ratio = g.hidden_.width / g.hidden_.clientWidth;
      const [r, gr, b, a] = ctx.getImageData(Math.round(x * ratio), Math.round((area.y + 3) * ratio), 1, 1).data;
      return { r, gr, b, a };
    }, start);
    assert.ok(shaded.a > 0 && shaded.r > shaded.b, 'no shading under the spell: ' + JSON.stringify(shaded));

    // The events log holds the failure and the return, newest first.
    await page.goto(base + 'events.html?range=1h');
    await waitFor(page, () => Number(document.body.dataset.count) >= 2, null, 30000);
    const codes = await page.locator('#events-table tbody tr').evaluateAll((rows) => rows.map((r) => Number(r.dataset.code)));
    assert.ok(codes.indexOf(0) >= 0 && codes.indexOf(1) > codes.indexOf(0), 'events ' + codes);
    assert.deepEqual(page.problems, []);

    // Polish under Accept-Language: pl.
    const pl = await newPage(browser, base, { extraHTTPHeaders: { 'Accept-Language': 'pl' } });
    await pl.goto(base);
    await waitFor(pl, () => document.querySelector('#cards [role=status]'), null, 30000);
    assert.equal(await pl.evaluate(() => document.documentElement.lang), 'pl');
    assert.equal(await pl.locator('h1').textContent(), 'Przegląd');
    assert.equal(await pl.locator('#cards [role=status]').first().textContent(), 'Normalny');
    // The page's switch wins over the header, and the choice stays for the next page.
    await Promise.all([pl.waitForNavigation(), pl.selectOption('#language', 'en')]);
    await waitFor(pl, () => document.documentElement.lang === 'en' && document.querySelector('h1'), null, 30000);
    assert.equal(await pl.locator('h1').textContent(), 'Overview');
    await pl.goto(base + 'events.html');
    await waitFor(pl, () => document.querySelector('h1'), null, 30000);
    assert.equal(await pl.locator('h1').textContent(), 'Events');
    assert.deepEqual(pl.problems, []);

  } catch (e) {
    console.error(await fixture.send('transcript'));
    throw e;
  } finally {
    await browser.close();
    await fixture.quit();
  }
  return true;
}

// A month of one-minute history: the time to the first plot of the 30-day range as the
// browser measures it (a figure printed, not a limit checked), then the pictures.
async function month() {
  const fixture = startFixture(['--seed-days', '30']);
  const first = await fixture.next();
  assert.match(first, /^READY /, first);
  const base = first.slice(6);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });
  try {
    const times = [];
    for (let i = 0; i < 5; i++) {
      const page = await newPage(browser, base, {});
      await page.goto(base + 'history.html?range=30d');
      await waitFor(page, () => document.body.dataset.firstPlot, null, 30000);
      const [ms, rows, tier, outages] = await page.evaluate(() => { const d = document.body.dataset; return [Number(d.firstPlot), Number(d.rows), d.tier, Number(d.outages)]; });
      assert.ok(rows > 600, 'rows of 30 days: ' + rows);
      assert.ok(outages >= 29, 'spells of 30 days: ' + outages);
      times.push(ms);
      if (i === 0) console.log('30 days: ' + rows + ' rows of tier ' + tier + ', ' + outages + ' spells');
      assert.deepEqual(page.problems, []);
      await page.context().close();
    }
    // The whole seeded month is there, its first days too.
    {
      const now = Date.now();
      const page = await newPage(browser, base, {});
      const answer = await page.request.get(base + 'api/v1/ups/1/history?from=' + (now - 30 * 86400000) + '&to=' + now + '&points=2000');
      const body = await answer.json();
      assert.ok(body.rows.length > 1900, 'rows of 30 days: ' + body.rows.length);
      assert.ok(body.rows[0][0] < now - 29 * 86400000, 'the month starts at ' + new Date(body.rows[0][0]).toISOString());
      await page.context().close();
    }
    times.sort((a, b) => a - b);
    console.log('BENCH history_first_plot_30d_ms median ' + times[2] + ' min ' + times[0] + ' max ' + times[4] + ' (goal 1000)');
    console.log('upsim:', await fixture.send('mains fail'));
    await new Promise((r) => setTimeout(r, 8000));
    console.log('upsim:', await fixture.send('mains return'));
    await new Promise((r) => setTimeout(r, 12000));
    // Pictures of every page in both languages and schemes, for a person to look at.
    fs.mkdirSync(shots, { recursive: true });
    for (const lang of ['en', 'pl']) {
      for (const scheme of ['light', 'dark']) {
        const p = await newPage(browser, base, { colorScheme: scheme, extraHTTPHeaders: { 'Accept-Language': lang } });
        for (const name of PAGES) {
          await p.goto(base + name + '.html?range=30d');
          await p.waitForLoadState('networkidle').catch(() => {});
          await p.waitForTimeout(name === 'history' ? 1200 : 500);
          await p.screenshot({ path: path.join(shots, `${name}-${lang}-${scheme}.png`), fullPage: true });
        }
        assert.deepEqual(p.problems, []);
        await p.context().close();
      }
    }
    console.log('screenshots in ' + shots);
  } catch (e) {
    console.error(await fixture.send('transcript'));
    throw e;
  } finally {
    await browser.close();
    await fixture.quit();
  }
}

async function main() {
  if (!(await live())) return;
  await month();
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
