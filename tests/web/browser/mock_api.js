// A stand-in for trvx-web while its server is not at hand: the pages, dygraphs and the API's
// documented shapes with made-up data. Only for working on the pages; the tests run against
// the real service.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '../../..');
const pages = path.join(root, 'web/pages');
const now = Date.now();

function catalogue(lang) {
  const texts = {};
  for (const f of fs.readdirSync(path.join(root, 'resources/TrvxC')).filter((n) => n.endsWith('.' + lang))) {
    for (const line of fs.readFileSync(path.join(root, 'resources/TrvxC', f), 'utf8').split('\n')) {
      const m = /^(\d+)\t(.*)$/.exec(line);
      if (m) texts[m[1]] = m[2].replace(/\\n/g, '\n');
    }
  }
  return texts;
}

const ups = [{ id: 1, address: '10.0.0.5', location: 'Server room <script>alert(1)</script>', manufacturer: 'ACME', model: 'Guard', state: 1,
  readings: { wInputVoltage: 0, wOutputVoltage: 230.1, wOutputCurrent: 2.1, dwOutputPower: 410, wLoad: 34, wBatteryVoltage: 26.8, dwAutonomy: 93, nBatteryCondition: 0, wDiagnostic: 0, lSwitchOffCountdown: null, nShutdownLeft: 587 } }];

function history(q) {
  const to = Number(q.get('to')) || now;
  const from = Number(q.get('from')) || to - 86400e3;
  const step = 60000;
  const cols = ['t', 'span', 'samples', 'state', 'states'];
  const names = ['wInputVoltage', 'wOutputVoltage', 'dwOutputPower', 'wLoad', 'wBatteryVoltage', 'dwAutonomy'];
  for (const n of names) cols.push(n + '.min', n + '.avg', n + '.max');
  const rows = [];
  for (let t = from; t < to && rows.length < 2000; t += Math.max(step, (to - from) / 2000)) {
    const r = [t, step, 60, 0, 1];
    for (const [i] of names.entries()) { const v = [230, 230, 400, 33, 27, 95][i] + Math.sin(t / 3e6 + i) * 3; r.push(v - 1, v, v + 1); }
    rows.push(r);
  }
  return { id: 1, from, to, tier: 'minute', step, columns: cols, rows, gaps: [] };
}

http.createServer((req, res) => {
  const u = new URL(req.url, 'http://x');
  const json = (o) => { res.writeHead(200, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(o)); };
  if (u.pathname === '/api/v1/strings') {
    const lang = u.searchParams.get('lang') || (/^pl/.test(req.headers['accept-language'] || '') ? 'pl' : 'en');
    return json({ lang, languages: [{ code: 'pl', name: 'Polski' }, { code: 'en', name: 'English' }], texts: catalogue(lang) });
  }
  if (u.pathname === '/api/v1/ups') return json({ time: now, attached: true, ups });
  if (/\/history$/.test(u.pathname)) return json(history(u.searchParams));
  if (u.pathname === '/api/v1/outages') return json({ outages: [{ ups: 1, start: now - 3600e3, end: now - 3000e3, duration: 600, lowestInputVoltage: 0, autonomyStart: 100, autonomyEnd: 71, highestLoad: 38, energy: 47.3, outcome: 'mains-returned' }] });
  if (u.pathname === '/api/v1/events') return json({ events: [{ time: now - 3600e3, ups: 1, state: 1, code: 1, text: '', stored: '0000000110103.01.2027 12:33 - x [10.0.0.5]:  ' }, { time: now - 3000e3, ups: 1, state: 0, code: 3, text: '', stored: '0000000190303.01.2027 12:33 - x [10.0.0.5]:  host<b>' }] });
  if (u.pathname === '/api/v1/energy') return json({ period: 'day', energy: [{ ups: 1, start: now - 86400e3, energy: 9810.4, covered: 86100, estimate: true }] });
  if (u.pathname === '/api/v1/stream') { res.writeHead(200, { 'Content-Type': 'text/event-stream' }); res.write('event: state\ndata: ' + JSON.stringify({ time: now, attached: false, ups }) + '\n\n'); return; }
  let file = u.pathname === '/' ? path.join(pages, 'index.html') : u.pathname.startsWith('/dygraphs/') ? path.join('/usr/share/javascript/dygraphs', u.pathname.slice(10)) : path.join(pages, u.pathname);
  fs.readFile(file, (err, data) => {
    if (err) { res.writeHead(404); return res.end(); }
    const type = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' }[path.extname(file)] || 'application/octet-stream';
    res.writeHead(200, { 'Content-Type': type + '; charset=utf-8', 'Content-Security-Policy': "default-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'" });
    res.end(data);
  });
}).listen(Number(process.argv[2] || 18890), '127.0.0.1');
