// Events: the client's events log as recorded, newest first, chosen by range, UPS and event.
// Each line is shown in the page's language: the stored line keeps only the code and its one
// parameter, so the message is rebuilt from the same templates the client's windows use.
'use strict';

(() => {
  const { ID, t, el, clear } = Trvx;

  // The parameter of a stored line is what follows its first ":  ".
  function parameter(stored) {
    const i = (stored || '').indexOf(':  ');
    return i < 0 ? '' : stored.slice(i + 3);
  }

  function message(e) {
    return e.code >= 0 && e.code <= 17 ? Trvx.eventText(e.code, parameter(e.stored)) : e.text || '';
  }

  Trvx.start('events', async () => {
    const main = document.querySelector('main');
    const list = await Trvx.upsList();
    const names = new Map(list.map((u) => [String(u.id), Trvx.upsName(u)]));
    const params = new URLSearchParams(location.search);
    main.appendChild(el('h1', null, t(ID.events)));

    const select = Trvx.upsSelect(list, params.get('ups') || '', true);
    const code = el('select', { id: 'event' }, el('option', { value: '' }, t(ID.allEvents)));
    for (let c = 0; c <= 17; c++) code.appendChild(el('option', { value: String(c) }, Trvx.eventText(c, '').replace(/[\s:"-]+$/, '')));
    const search = el('input', { type: 'search', id: 'search' });
    main.appendChild(el('div', { class: 'filters' }, [
      el('label', null, [t(ID.ups) + ' ', select]),
      el('label', null, [t(ID.event) + ' ', code]),
      el('label', null, [t(ID.search) + ' ', search]),
    ]));

    const table = el('table', { class: 'list', id: 'events-table' });
    table.appendChild(el('thead', null, el('tr', null, [
      el('th', { scope: 'col' }, t(ID.time)),
      el('th', { scope: 'col' }, t(ID.ups)),
      el('th', { scope: 'col' }, t(ID.event)),
    ])));
    const body = el('tbody');
    table.appendChild(body);
    const csv = el('a', { id: 'csv', download: 'events.csv' }, t(ID.csv));
    let range = [0, 0];
    let shown = [];
    let serial = 0;

    // The code and the words typed are chosen here, on the lines of the range.
    function draw() {
      clear(body);
      const words = search.value.trim().toLocaleLowerCase(Trvx.lang);
      const rows = shown.filter((e) => (code.value === '' || String(e.code) === code.value) &&
        (!words || (e.name + ' ' + e.message).toLocaleLowerCase(Trvx.lang).includes(words)));
      for (const e of rows) {
        body.appendChild(el('tr', { class: 'ev-state-' + e.state, 'data-code': e.code }, [
          el('td', null, Trvx.dateTime(e.time, true)),
          el('td', null, e.name),
          el('td', null, e.message),
        ]));
      }
      if (rows.length === 0) body.appendChild(el('tr', null, el('td', { class: 'empty', colspan: 3 }, t(ID.nothing))));
      document.body.dataset.count = String(rows.length);
    }

    async function show(from, to) {
      range = [from, to];
      const mine = ++serial;
      const q = Trvx.query({ ups: select.value, from, to });
      csv.href = '/api/v1/events?' + q + '&format=csv';
      const answer = await Trvx.getJson('/api/v1/events?' + q + '&limit=10000');
      if (mine !== serial) return;
      shown = (answer.events || [])
        .map((e) => Object.assign({}, e, { name: names.get(String(e.ups)) || String(e.ups), message: message(e) }))
        .sort((a, b) => b.time - a.time);
      draw();
    }

    const bar = Trvx.rangeBar(main, '7d', show);
    bar.append(csv);
    select.addEventListener('change', () => show(range[0], range[1]));
    code.addEventListener('change', draw);
    search.addEventListener('input', draw);
    main.appendChild(el('div', { class: 'table-wrap' }, table));
    if (params.get('event')) code.value = params.get('event');
    bar.choose(params.get('range') || '7d');
  });
})();
