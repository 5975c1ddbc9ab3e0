// Outages: every spell on battery in the range with its figures and how it ended.
'use strict';

(() => {
  const { ID, t, el, clear } = Trvx;

  const OUTCOMES = ['mains-returned', 'system-shut-down', 'ups-switched-off', 'communication-lost', 'still-running'];

  function outcomeText(o) {
    const i = OUTCOMES.indexOf(o);
    return i < 0 ? String(o) : t(ID.outcomeBase + i);
  }

  const orBlank = (v, f) => (v === null || v === undefined ? ' ' : f(v));

  // Columns: title id, cell text, numeric.
  const ALL_COLUMNS = [
    [ID.ups, (o, names) => names.get(String(o.ups)) || String(o.ups), false],
    [ID.start, (o) => Trvx.dateTime(o.start, true), false],
    [ID.end, (o) => (o.outcome === 'still-running' ? ' ' : orBlank(o.end, (v) => Trvx.dateTime(v, true))), false],
    [ID.duration, (o) => Trvx.duration(o.duration), true],
    // The headings carry the units.
    [ID.lowestInput, (o) => orBlank(o.lowestInputVoltage, (v) => Trvx.num(v, 1)), true],
    [ID.autonomyStart, (o) => orBlank(o.autonomyStart, (v) => Trvx.num(v, 0)), true],
    [ID.autonomyEnd, (o) => orBlank(o.autonomyEnd, (v) => Trvx.num(v, 0)), true],
    [ID.highestLoad, (o) => orBlank(o.highestLoad, (v) => Trvx.num(v, 0)), true],
    [ID.energyWh, (o) => orBlank(o.energy, (v) => Trvx.num(v, 1)), true],
    [ID.outcome, (o) => outcomeText(o.outcome), false],
  ];

  Trvx.start('outages', async () => {
    const main = document.querySelector('main');
    const list = await Trvx.upsList();
    const names = new Map(list.map((u) => [String(u.id), Trvx.upsName(u)]));
    const params = new URLSearchParams(location.search);
    // With one UPS the column naming it says nothing and takes the room of the figures.
    const COLUMNS = list.length > 1 ? ALL_COLUMNS : ALL_COLUMNS.slice(1);
    main.appendChild(el('h1', null, t(ID.outages)));
    const select = Trvx.upsSelect(list, params.get('ups') || '', true);
    main.appendChild(el('div', { class: 'filters' }, el('label', null, [t(ID.ups) + ' ', select])));
    const table = el('table', { class: 'list', id: 'outages-table' });
    const head = el('tr');
    for (const [id, , numeric] of COLUMNS) head.appendChild(el('th', { class: numeric ? 'num' : null, scope: 'col' }, t(id)));
    table.appendChild(el('thead', null, head));
    const body = el('tbody');
    table.appendChild(body);
    const note = el('p', { class: 'estimate' }, t(ID.estimate));
    const csv = el('a', { id: 'csv', download: 'outages.csv' }, t(ID.csv));
    let range = [0, 0];
    let serial = 0;

    async function show(from, to) {
      range = [from, to];
      const mine = ++serial;
      const q = Trvx.query({ ups: select.value, from, to });
      csv.href = '/api/v1/outages?' + q + '&format=csv';
      const answer = await Trvx.getJson('/api/v1/outages?' + q);
      if (mine !== serial) return;
      clear(body);
      const rows = (answer.outages || []).slice().sort((a, b) => b.start - a.start);
      for (const o of rows) {
        const tr = el('tr', { 'data-start': o.start });
        for (const [, cell, numeric] of COLUMNS) tr.appendChild(el('td', { class: numeric ? 'num' : null }, cell(o, names)));
        body.appendChild(tr);
      }
      if (rows.length === 0) {
        body.appendChild(el('tr', null, el('td', { class: 'empty', colspan: COLUMNS.length }, t(ID.nothing))));
      }
      document.body.dataset.count = String(rows.length);
    }

    const bar = Trvx.rangeBar(main, '30d', show);
    bar.append(csv);
    select.addEventListener('change', () => show(range[0], range[1]));
    Trvx.append(main, [el('div', { class: 'table-wrap' }, table), note]);
    bar.choose(params.get('range') || '30d');
  });
})();
