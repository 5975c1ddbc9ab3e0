// History of one UPS: its readings over a range, one plot per quantity, all plots zoomed and
// panned together. A new range asks the service again, so the tier follows the range shown.
'use strict';

(() => {
  const { ID, t, el, setText } = Trvx;
  const R = ID.readout;

  // One plot per row: its title, the readings it draws, their unit.
  const PLOTS = [
    ['voltages', ID.voltages, [['wInputVoltage', R.inputVoltage], ['wOutputVoltage', R.outputVoltage]], 'V'],
    ['load', R.load, [['wLoad', R.load]], '%'],
    ['power', R.outputPower, [['dwOutputPower', R.outputPower]], 'W'],
    ['battery', R.batteryVoltage, [['wBatteryVoltage', R.batteryVoltage]], 'V'],
    ['autonomy', R.autonomy, [['dwAutonomy', R.autonomy]], '%'],
  ];
  // Line colours that read on both schemes' plot backgrounds.
  const COLOURS = ['#2f6fd0', '#d0452f'];
  const POINTS = 2000;

  const view = { ups: null, from: 0, to: 0, outages: [], events: [], rows: 0, tier: '' };
  const graphs = [];
  // The browser tests read the plots from here.
  window.trvxGraphs = graphs;
  let syncing = false;
  let refetchTimer = 0;
  let requestSerial = 0;
  let bar;
  let csvLink;
  let tierNote;
  let firstPlot = true;

  function css(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  // Rows of the service into dygraphs' form for one plot: [Date, y...]; with a span tier each y
  // is [min, avg, max] (drawn as a band around the average). A gap gets a row of nulls so the
  // lines break there instead of joining across it.
  function series(body, names) {
    const col = new Map(body.columns.map((c, i) => [c, i]));
    const span = body.tier !== 'raw';
    const pick = names.map((n) => (span ? [col.get(n + '.min'), col.get(n + '.avg'), col.get(n + '.max')] : col.get(n)));
    const gaps = (body.gaps || []).slice().sort((a, b) => a[0] - b[0]);
    const out = [];
    let g = 0;
    const blank = () => pick.map(() => (span ? [null, null, null] : null));
    for (const row of body.rows) {
      while (g < gaps.length && gaps[g][0] <= row[0]) {
        out.push([new Date(gaps[g][0]), ...blank()]);
        g++;
      }
      out.push([new Date(row[0]), ...pick.map((p) => {
        if (!span) return p === undefined ? null : row[p];
        const v = p.map((i) => (i === undefined ? null : row[i]));
        return v[1] === null ? [null, null, null] : v;
      })]);
    }
    return { data: out, span };
  }

  // Spells on battery shaded, events as thin marks, drawn under the lines.
  function underlay(ctx, area, g) {
    const [lo, hi] = g.xAxisRange();
    ctx.save();
    ctx.fillStyle = css('--outage');
    for (const o of view.outages) {
      const s = Math.max(o.start, lo);
      const e = Math.min(o.end === null ? view.to : o.end, hi);
      if (e <= s) continue;
      const x1 = g.toDomXCoord(s);
      const x2 = g.toDomXCoord(e);
      ctx.fillRect(x1, area.y, Math.max(1, x2 - x1), area.h);
    }
    ctx.fillStyle = css('--event');
    for (const ev of view.events) {
      if (ev.time < lo || ev.time > hi) continue;
      ctx.fillRect(Math.round(g.toDomXCoord(ev.time)) - 1, area.y, 2, area.h);
    }
    ctx.restore();
  }

  // Volts with their tenth; other units whole, unless the axis steps below one.
  function axisNumber(unit) {
    return (v) => Trvx.num(v, unit === 'V' || !Number.isInteger(Math.round(v * 1e6) / 1e6) ? 1 : 0);
  }

  function axisTime(ms, granularity) {
    const span = view.to - view.from;
    const d = new Date(ms);
    const opts = span > 2 * 86400e3 ? { month: '2-digit', day: '2-digit' } : { hour: '2-digit', minute: '2-digit' };
    if (span > 200 * 86400e3) { delete opts.day; opts.year = 'numeric'; }
    return new Intl.DateTimeFormat(Trvx.lang, opts).format(d);
  }

  const NAME_ID = new Map(PLOTS.flatMap((p) => p[2]));

  // The readout under a plot as the pointer moves: time and each value, as text.
  function highlighter(readout, unit) {
    return (event, x, points) => {
      const parts = [Trvx.dateTime(x, view.tier === 'raw')];
      for (const p of points) {
        if (p.yval === null || Number.isNaN(p.yval)) continue;
        parts.push(t(NAME_ID.get(p.name)) + ': ' + Trvx.reading(p.yval, unit));
      }
      setText(readout, parts.join('   '));
    };
  }

  // Keeps every plot on the range of the one being zoomed or panned, and asks the service for
  // rows of that range once the pointer rests.
  function onDraw(g, initial) {
    // The time from opening the page to the first plot of real rows on screen.
    if (firstPlot && view.rows > 0) {
      firstPlot = false;
      requestAnimationFrame(() => {
        document.body.dataset.firstPlot = String(Math.round(performance.now()));
      });
    }
    if (syncing || initial) return;
    const [lo, hi] = g.xAxisRange();
    if (Math.abs(lo - view.from) < 1 && Math.abs(hi - view.to) < 1) return;
    syncing = true;
    for (const other of graphs) if (other !== g) other.updateOptions({ dateWindow: [lo, hi] });
    syncing = false;
    bar.showRange(lo, hi);
    clearTimeout(refetchTimer);
    refetchTimer = setTimeout(() => load(Math.round(lo), Math.round(hi)), 350);
  }

  function makePlots(container) {
    // The pointer's values are written as text under each plot; dygraphs' own legend sets
    // inline styles, which the page's policy refuses, so it is left out.
    Dygraph.PLUGINS = Dygraph.PLUGINS.filter((p) => p !== Dygraph.Plugins.Legend);
    const dark = matchMedia('(prefers-color-scheme: dark)').matches;
    for (const [key, title, names, unit] of PLOTS) {
      const box = el('section', { class: 'plot-box', id: 'plot-' + key });
      const div = el('div', { class: 'plot' });
      const readout = el('div', { class: 'plot-readout' });
      Trvx.append(box, [el('h2', null, t(title) + ' ' + t(unitId(unit))), div, readout]);
      container.appendChild(box);
      const labels = ['t', ...names.map((n) => n[0])];
      const g = new Dygraph(div, [[new Date(view.from), ...names.map(() => null)]], {
        labels,
        legend: 'never',
        colors: COLOURS.slice(0, names.length),
        strokeWidth: 1.4,
        fillAlpha: dark ? 0.25 : 0.18,
        connectSeparatedPoints: false,
        axisLineColor: css('--muted'),
        gridLineColor: css('--grid'),
        axes: {
          x: { axisLabelFormatter: axisTime, pixelsPerLabel: 90 },
          y: { axisLabelFormatter: axisNumber(unit), axisLabelWidth: 56 },
        },
        underlayCallback: underlay,
        drawCallback: onDraw,
        highlightCallback: highlighter(readout, unit),
        unhighlightCallback: () => setText(readout, ''),
      });
      g.trvxNames = names.map((n) => n[0]);
      g.trvxKey = key;
      graphs.push(g);
    }
  }

  function unitId(unit) {
    return unit === 'V' ? ID.unit.volt : unit === 'W' ? ID.unit.watt : ID.unit.percent;
  }

  async function load(from, to) {
    const serial = ++requestSerial;
    view.from = from;
    view.to = to;
    const range = Trvx.query({ from, to });
    const common = Trvx.query({ ups: view.ups, from, to });
    const historyPath = '/api/v1/ups/' + encodeURIComponent(view.ups) + '/history?' + Trvx.query({ from, to, points: POINTS });
    csvLink.href = '/api/v1/ups/' + encodeURIComponent(view.ups) + '/history?' + range + '&points=' + POINTS + '&format=csv';
    const [body, outages, events] = await Promise.all([
      Trvx.getJson(historyPath),
      Trvx.getJson('/api/v1/outages?' + common),
      Trvx.getJson('/api/v1/events?' + common),
    ]);
    if (serial !== requestSerial) return; // a newer range was asked meanwhile
    view.outages = outages.outages || [];
    view.events = (events.events || []).filter((e) => e.code >= 0);
    view.tier = body.tier;
    view.rows = body.rows.length;
    setText(tierNote, Trvx.fill(t(ID.tierNote), t(tierName(body.tier))));
    document.body.dataset.tier = body.tier;
    document.body.dataset.rows = String(body.rows.length);
    syncing = true;
    for (const g of graphs) {
      const s = series(body, g.trvxNames);
      const data = s.data.length ? s.data : [[new Date(from), ...g.trvxNames.map(() => null)]];
      g.updateOptions({ file: data, customBars: s.span, dateWindow: [from, to] });
    }
    syncing = false;
    document.body.dataset.shownFrom = String(from);
    document.body.dataset.shownTo = String(to);
    document.body.dataset.outages = String(view.outages.length);
  }

  function tierName(tier) {
    return tier === 'raw' ? ID.tierRaw : tier === 'minute' ? ID.tierMinute : ID.tierHour;
  }

  Trvx.start('history', async () => {
    const main = document.querySelector('main');
    const list = await Trvx.upsList();
    const params = new URLSearchParams(location.search);
    view.ups = params.get('ups') || (list[0] && String(list[0].id));
    main.appendChild(el('h1', null, t(ID.history)));
    if (!view.ups) {
      main.appendChild(el('p', { class: 'empty', id: 'no-ups' }, t(ID.noUps)));
      return;
    }
    const select = Trvx.upsSelect(list, view.ups, false);
    select.addEventListener('change', () => {
      const q = new URLSearchParams(location.search);
      q.set('ups', select.value);
      location.search = q.toString();
    });
    main.appendChild(el('div', { class: 'filters' }, el('label', null, [t(ID.ups) + ' ', select])));
    bar = Trvx.rangeBar(main, '24h', (from, to) => load(from, to));
    csvLink = el('a', { id: 'csv', download: 'history.csv' }, t(ID.csv));
    bar.append(csvLink);
    tierNote = el('span', { class: 'hint', id: 'tier' });
    main.appendChild(el('p', { class: 'hint' }, [
      t(ID.zoomHint),
      el('span', { class: 'legend-key outage' }), t(ID.outageShaded),
      el('span', { class: 'legend-key event' }), t(ID.eventMarked), ' ', tierNote,
    ]));
    const plots = el('div', { class: 'plots' });
    main.appendChild(plots);
    const from = Number(params.get('from'));
    const to = Number(params.get('to'));
    view.from = from > 0 ? from : Date.now() - 86400e3;
    view.to = to > from ? to : Date.now();
    makePlots(plots);
    if (from > 0 && to > from) {
      bar.showRange(from, to);
      await load(from, to);
    } else {
      bar.choose(params.get('range') || '24h');
    }
  });
})();
