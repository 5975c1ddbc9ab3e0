// Energy: watt-hours the load drew per day or per month, every figure an estimate from the
// UPS's output power over the recorded time.
'use strict';

(() => {
  const { ID, t, el, clear } = Trvx;

  Trvx.start('energy', async () => {
    const main = document.querySelector('main');
    const list = await Trvx.upsList();
    const names = new Map(list.map((u) => [String(u.id), Trvx.upsName(u)]));
    const params = new URLSearchParams(location.search);
    main.appendChild(el('h1', null, t(ID.energy)));
    main.appendChild(el('p', { class: 'estimate', id: 'estimate-note' }, t(ID.estimate)));

    const select = Trvx.upsSelect(list, params.get('ups') || '', true);
    const period = el('select', { id: 'period' }, [
      el('option', { value: 'day' }, t(ID.perDay)),
      el('option', { value: 'month' }, t(ID.perMonth)),
    ]);
    period.value = params.get('period') === 'month' ? 'month' : 'day';
    main.appendChild(el('div', { class: 'filters' }, [
      el('label', null, [t(ID.ups) + ' ', select]),
      el('label', null, [t(ID.period) + ' ', period]),
    ]));

    const table = el('table', { class: 'list', id: 'energy-table' });
    table.appendChild(el('thead', null, el('tr', null, [
      el('th', { scope: 'col' }, t(ID.ups)),
      el('th', { scope: 'col' }, t(ID.date)),
      el('th', { scope: 'col', class: 'num' }, t(ID.energyWh)),
      el('th', { scope: 'col', class: 'num' }, t(ID.covered)),
      el('th', { scope: 'col' }, ''),
    ])));
    const body = el('tbody');
    table.appendChild(body);
    const csv = el('a', { id: 'csv', download: 'energy.csv' }, t(ID.csv));
    let range = [0, 0];
    let serial = 0;

    async function show(from, to) {
      range = [from, to];
      const mine = ++serial;
      const q = Trvx.query({ ups: select.value, from, to, period: period.value });
      csv.href = '/api/v1/energy?' + q + '&format=csv';
      const answer = await Trvx.getJson('/api/v1/energy?' + q);
      if (mine !== serial) return;
      clear(body);
      const rows = (answer.energy || []).slice().sort((a, b) => b.start - a.start);
      const top = Math.max(1, ...rows.map((r) => r.energy || 0));
      const when = period.value === 'month' ? Trvx.monthOnly : Trvx.dateOnly;
      for (const r of rows) {
        body.appendChild(el('tr', null, [
          el('td', null, names.get(String(r.ups)) || String(r.ups)),
          el('td', null, when(r.start)),
          // "≈" marks the figure as an estimate wherever it is read, not only in the note.
          el('td', { class: 'num' }, '≈ ' + Trvx.num(r.energy || 0, 1)),
          el('td', { class: 'num' }, Trvx.clock(r.covered || 0)),
          el('td', null, el('meter', { min: 0, max: top, value: r.energy || 0 })),
        ]));
      }
      if (rows.length === 0) body.appendChild(el('tr', null, el('td', { class: 'empty', colspan: 5 }, t(ID.nothing))));
      document.body.dataset.count = String(rows.length);
    }

    const bar = Trvx.rangeBar(main, '30d', show);
    bar.append(csv);
    select.addEventListener('change', () => show(range[0], range[1]));
    period.addEventListener('change', () => bar.choose(period.value === 'month' ? '1y' : '30d'));
    main.appendChild(el('div', { class: 'table-wrap' }, table));
    bar.choose(params.get('range') || (period.value === 'month' ? '1y' : '30d'));
  });
})();
