// What every page of the dashboard shares: the texts of the page's language, formatting of
// numbers and dates in that language, the page header, element building and the API calls.
// Every text that comes from the service (a UPS's location, an event's parameter) goes into the
// page through textContent or a text node only, never as markup.
'use strict';

const Trvx = (() => {
  const LANG_KEY = 'trvx-lang';
  let texts = {};
  let lang = 'en';
  let languages = [];

  // String ids shared with the client's windows and the dashboard's own.
  const ID = {
    appName: 57456,
    stateBase: 57446, // monitor states 0..9
    eventBase: 57475, // log codes 0..17
    notProtected: 57642,
    readout: {
      location: 57372, workingTime: 57374, inputVoltage: 57376, outputPower: 57378,
      outputCurrent: 57380, outputVoltage: 57382, batteryVoltage: 57384, load: 57394,
      batteryStatus: 57396, autonomy: 57403, diagnostic: 57405,
    },
    unit: { volt: 57377, watt: 57379, ampere: 57381, percent: 57395 },
    unavailable: 57443,
    batteryGood: 57398, batteryWeak: 57399, batteryReplace: 57400,
    diagGood: 57407, diagError: 57408,
    language: 16101,
    overview: 57800, history: 57801, outages: 57802, energy: 57803, events: 57804,
    serviceGone: 57806, noUps: 57807, shutdownIn: 57808, from: 57809, to: 57810, show: 57811,
    csv: 57812, hour: 57813, day: 57814, week: 57815, month: 57816, year: 57817,
    allEvents: 57818, start: 57819, end: 57820, duration: 57821, lowestInput: 57822,
    autonomyStart: 57823, autonomyEnd: 57824, highestLoad: 57825, energyWh: 57826,
    outcome: 57827, outcomeBase: 57828, // 57828..57832: the five outcomes
    estimate: 57833, perDay: 57834, perMonth: 57835, date: 57836, ups: 57837, event: 57838,
    nothing: 57839, voltages: 57840, outageShaded: 57841, eventMarked: 57842, zoomHint: 57843,
    failed: 57847, allUps: 57849, period: 57850, search: 57851, switchOffIn: 57852,
    tierNote: 57853, tierRaw: 57854, tierMinute: 57855, tierHour: 57856, time: 57858,
    covered: 57860,
  };

  function t(id) {
    const s = texts[String(id)];
    return s === undefined ? '[Id=' + id + ']' : s;
  }

  // The client's rule for a template with one argument: the first %s, %d or %u is replaced.
  function fill(template, arg) {
    return template.replace(/%[sdu]/, () => String(arg)).replace(/%%/g, '%');
  }

  // The window texts carry "&" before their accelerator letter; a page has none.
  function plain(s) {
    return s.replace(/&(.)/g, '$1');
  }

  function wantedLanguage() {
    const q = new URLSearchParams(location.search).get('lang');
    if (q) return q;
    try { return localStorage.getItem(LANG_KEY) || ''; } catch (e) { return ''; }
  }

  async function getJson(path) {
    const r = await fetch(path, { headers: { Accept: 'application/json' } });
    if (!r.ok) throw new Error(path + ': HTTP ' + r.status);
    return r.json();
  }

  // Without a choice of the user's the service picks by Accept-Language.
  async function loadTexts() {
    const want = wantedLanguage();
    const body = await getJson('/api/v1/strings' + (want ? '?lang=' + encodeURIComponent(want) : ''));
    texts = body.texts || {};
    lang = body.lang || 'en';
    languages = body.languages || [];
    document.documentElement.lang = lang;
  }

  // el('td', {class: 'num'}, 'text' | Node | [..]): children are text nodes, never parsed.
  function el(tag, attrs, children) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [k, v] of Object.entries(attrs)) {
        if (v === undefined || v === null || v === false) continue;
        if (k === 'class') node.className = v;
        else node.setAttribute(k, v === true ? '' : String(v));
      }
    }
    append(node, children);
    return node;
  }

  function append(node, children) {
    if (children === undefined || children === null) return node;
    for (const c of Array.isArray(children) ? children : [children]) {
      if (c === undefined || c === null) continue;
      node.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return node;
  }

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // Numbers and dates in the page's language.
  const fmtCache = new Map();
  function numberFormat(digits) {
    const key = lang + digits;
    if (!fmtCache.has(key)) {
      fmtCache.set(key, new Intl.NumberFormat(lang, { minimumFractionDigits: digits, maximumFractionDigits: digits }));
    }
    return fmtCache.get(key);
  }
  function num(v, digits) { return numberFormat(digits || 0).format(v); }

  function dateTime(ms, withSeconds) {
    return new Intl.DateTimeFormat(lang, {
      year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
      second: withSeconds ? '2-digit' : undefined,
    }).format(new Date(ms));
  }
  function dateOnly(ms) {
    return new Intl.DateTimeFormat(lang, { year: 'numeric', month: '2-digit', day: '2-digit' }).format(new Date(ms));
  }
  function monthOnly(ms) {
    return new Intl.DateTimeFormat(lang, { year: 'numeric', month: 'long' }).format(new Date(ms));
  }
  function clock(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    const p = (n) => String(n).padStart(2, '0');
    return p(Math.floor(s / 3600)) + ':' + p(Math.floor((s % 3600) / 60)) + ':' + p(s % 60);
  }
  function duration(seconds) {
    return clock(seconds);
  }

  // A reading as the service gives it (volts, amperes, watts, percent), in the client's units
  // texts; null (unavailable or not yet received) reads blank, as in the client's windows.
  function reading(v, kind) {
    if (v === undefined || v === null || !Number.isFinite(v)) return ' ';
    switch (kind) {
      case 'V': return num(v, 1) + ' ' + t(ID.unit.volt);
      case 'A': return num(v, 1) + ' ' + t(ID.unit.ampere);
      case 'W': return num(v, 0) + ' ' + t(ID.unit.watt);
      case '%': return num(v, 0) + ' ' + t(ID.unit.percent);
      default: return String(v);
    }
  }

  function stateText(state) {
    const s = Number.isInteger(state) && state >= 0 && state <= 9 ? state : 9;
    return t(ID.stateBase + s);
  }
  function stateClass(state) {
    return 'state state-' + (Number.isInteger(state) && state >= 0 && state <= 9 ? state : 9);
  }

  function eventText(code, param) {
    if (!Number.isInteger(code) || code < 0 || code > 17) return String(code);
    return fill(t(ID.eventBase + code), param || '');
  }

  // The page header: product name, the five pages, the language switch.
  function header(current) {
    const top = document.querySelector('header.top');
    clear(top);
    top.appendChild(el('span', { class: 'product' }, t(ID.appName)));
    const nav = el('nav', { class: 'pages', 'aria-label': 'pages' });
    const pages = [
      ['overview', 'index.html', ID.overview], ['history', 'history.html', ID.history],
      ['outages', 'outages.html', ID.outages], ['energy', 'energy.html', ID.energy],
      ['events', 'events.html', ID.events],
    ];
    const ups = new URLSearchParams(location.search).get('ups');
    for (const [key, href, id] of pages) {
      const target = ups && key !== 'overview' ? href + '?ups=' + encodeURIComponent(ups) : href;
      nav.appendChild(el('a', { href: target, id: 'nav-' + key, 'aria-current': key === current ? 'page' : null }, t(id)));
    }
    top.appendChild(nav);
    const label = el('label', { class: 'language' }, plain(t(ID.language)) + ' ');
    const select = el('select', { id: 'language' });
    for (const l of languages) {
      select.appendChild(el('option', { value: l.code, selected: l.code === lang }, l.name));
    }
    select.addEventListener('change', () => {
      try { localStorage.setItem(LANG_KEY, select.value); } catch (e) { /* private mode */ }
      const q = new URLSearchParams(location.search);
      q.set('lang', select.value);
      location.search = q.toString();
    });
    label.appendChild(select);
    top.appendChild(label);
    document.title = t(pages.find((p) => p[0] === current)[2]) + ' - ' + t(ID.appName);
  }

  // Every element with data-text="<id>" takes that text.
  function fillStatic() {
    for (const node of document.querySelectorAll('[data-text]')) {
      node.textContent = t(Number(node.dataset.text));
    }
  }

  // Runs a page: texts first, then the page's own start; a failure shows as one line.
  function start(current, run) {
    document.addEventListener('DOMContentLoaded', async () => {
      try {
        await loadTexts();
        header(current);
        fillStatic();
        await run();
      } catch (e) {
        const main = document.querySelector('main');
        main.appendChild(el('p', { class: 'banner', id: 'failure' }, (texts[String(ID.failed)] || 'Error') + ' ' + e.message));
      }
    });
  }

  // The entries the service records, for the pages' UPS choice.
  async function upsList() {
    const body = await getJson('/api/v1/ups');
    return body.ups || [];
  }

  function upsName(u) {
    const loc = (u.location || '').replace(/^\s+/, '');
    return (loc ? loc + ' ' : '') + '[' + (u.address || '') + ']';
  }

  // A <select> of the recorded entries; `withAll` adds "all" (value '').
  function upsSelect(list, chosen, withAll) {
    const select = el('select', { id: 'ups' });
    if (withAll) select.appendChild(el('option', { value: '' }, t(ID.allUps)));
    for (const u of list) {
      select.appendChild(el('option', { value: String(u.id), selected: String(u.id) === String(chosen) }, upsName(u)));
    }
    return select;
  }

  // The range presets of the pages; each chooses [from, to] in milliseconds ending now.
  const RANGES = [
    ['1h', ID.hour, 3600e3], ['24h', ID.day, 86400e3], ['7d', ID.week, 7 * 86400e3],
    ['30d', ID.month, 30 * 86400e3], ['1y', ID.year, 365 * 86400e3],
  ];
  function rangeMs(key) {
    const r = RANGES.find((x) => x[0] === key);
    return r ? r[2] : 86400e3;
  }

  // datetime-local values in the browser's time zone.
  function toLocalInput(ms) {
    const d = new Date(ms);
    const p = (n) => String(n).padStart(2, '0');
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' + p(d.getMinutes());
  }
  function fromLocalInput(s) {
    const ms = new Date(s).getTime();
    return Number.isFinite(ms) ? ms : null;
  }

  // A filter bar: presets, from/to fields and "Show"; calls onRange(fromMs, toMs).
  function rangeBar(container, initialKey, onRange) {
    const bar = el('div', { class: 'filters', id: 'range' });
    const fromIn = el('input', { type: 'datetime-local', id: 'from' });
    const toIn = el('input', { type: 'datetime-local', id: 'to' });
    const buttons = [];
    const choose = (key) => {
      const now = Date.now();
      fromIn.value = toLocalInput(now - rangeMs(key));
      toIn.value = toLocalInput(now);
      for (const b of buttons) b.setAttribute('aria-pressed', String(b.dataset.range === key));
      onRange(now - rangeMs(key), now, key);
    };
    for (const [key, id] of RANGES) {
      const b = el('button', { type: 'button', 'data-range': key, id: 'range-' + key, 'aria-pressed': 'false' }, t(id));
      b.addEventListener('click', () => choose(key));
      buttons.push(b);
      bar.appendChild(b);
    }
    bar.appendChild(el('label', null, [t(ID.from), fromIn]));
    bar.appendChild(el('label', null, [t(ID.to), toIn]));
    const show = el('button', { type: 'button', id: 'show' }, t(ID.show));
    show.addEventListener('click', () => {
      const f = fromLocalInput(fromIn.value);
      const to = fromLocalInput(toIn.value);
      if (f === null || to === null || to <= f) return;
      for (const b of buttons) b.setAttribute('aria-pressed', 'false');
      onRange(f, to + 59999, null);
    });
    bar.appendChild(show);
    container.appendChild(bar);
    return {
      choose,
      // Shows a range chosen elsewhere (a zoom in a plot) in the fields.
      showRange(f, to) {
        fromIn.value = toLocalInput(f);
        toIn.value = toLocalInput(to);
        for (const b of buttons) b.setAttribute('aria-pressed', 'false');
      },
      append(node) { bar.appendChild(node); },
    };
  }

  function query(params) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
    return q.toString();
  }

  return {
    ID, t, plain, fill, el, append, setText, clear, num, dateTime, dateOnly, monthOnly, clock,
    duration, reading, stateText, stateClass, eventText, start, getJson, upsList, upsName,
    upsSelect, rangeBar, query, get lang() { return lang; },
  };
})();
