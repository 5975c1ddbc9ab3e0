// Overview: one card per UPS the client watches, kept current by the service's event stream.
'use strict';

(() => {
  const { ID, t, el, setText } = Trvx;
  const R = ID.readout;

  // The readings a card shows: label id, how to format the value.
  const ROWS = [
    ['inputVoltage', R.inputVoltage, (r) => Trvx.reading(r.wInputVoltage, 'V')],
    ['outputVoltage', R.outputVoltage, (r) => Trvx.reading(r.wOutputVoltage, 'V')],
    ['outputCurrent', R.outputCurrent, (r) => Trvx.reading(r.wOutputCurrent, 'A')],
    ['outputPower', R.outputPower, (r) => Trvx.reading(r.dwOutputPower, 'W')],
    ['load', R.load, (r) => Trvx.reading(r.wLoad, '%')],
    ['batteryVoltage', R.batteryVoltage, (r) => Trvx.reading(r.wBatteryVoltage, 'V')],
    ['autonomy', R.autonomy, (r) => Trvx.reading(r.dwAutonomy, '%')],
    ['batteryStatus', R.batteryStatus, (r) => batteryText(r.nBatteryCondition)],
    ['diagnostic', R.diagnostic, (r) => diagnosticText(r.wDiagnostic)],
  ];

  function batteryText(c) {
    if (c === null || c === undefined) return ' ';
    return t(c === 0 ? ID.batteryGood : c === 1 ? ID.batteryWeak : ID.batteryReplace);
  }

  // As the client's readout: bit 7 alone still reads good, the number shown includes it.
  function diagnosticText(d) {
    if (d === null || d === undefined) return ' ';
    if ((d & ~0x80) === 0) return t(ID.diagGood);
    return t(ID.diagError) + (d & 0xffff).toString(16).toUpperCase().padStart(4, '0');
  }

  const cards = new Map();
  let root;
  let banner;
  let lost;
  let emptyNote;

  function makeCard(u) {
    const card = { node: el('section', { class: 'card', 'data-ups': u.id }), values: {} };
    card.name = el('div', { class: 'name' });
    card.address = el('div', { class: 'address' });
    card.state = el('div', { role: 'status' });
    card.countdown = el('div', { class: 'countdown hidden' });
    card.switchOff = el('div', { class: 'countdown hidden' });
    const dl = el('dl');
    for (const [key, label] of ROWS) {
      card.values[key] = el('dd', { 'data-reading': key });
      dl.appendChild(el('dt', null, t(label)));
      dl.appendChild(card.values[key]);
    }
    const q = '?ups=' + encodeURIComponent(u.id);
    const links = el('div', { class: 'links' }, [
      el('a', { href: 'history.html' + q }, t(ID.history)),
      el('a', { href: 'outages.html' + q }, t(ID.outages)),
      el('a', { href: 'energy.html' + q }, t(ID.energy)),
      el('a', { href: 'events.html' + q }, t(ID.events)),
    ]);
    Trvx.append(card.node, [card.name, card.address, card.state, card.countdown, card.switchOff, dl, links]);
    return card;
  }

  function updateCard(card, u) {
    const loc = (u.location || '').replace(/^\s+/, '');
    setText(card.name, loc || (u.address || ''));
    setText(card.address, [u.address, [u.manufacturer, u.model].filter((x) => x && x.trim()).join(' ')].filter(Boolean).join(' · '));
    const cls = Trvx.stateClass(u.state);
    if (card.state.className !== cls) card.state.className = cls;
    card.state.dataset.state = String(u.state);
    setText(card.state, Trvx.stateText(u.state));
    const r = u.readings || {};
    for (const [key, , format] of ROWS) setText(card.values[key], format(r));
    showCount(card.countdown, r.nShutdownLeft, ID.shutdownIn);
    showCount(card.switchOff, r.lSwitchOffCountdown, ID.switchOffIn);
  }

  function showCount(node, seconds, id) {
    const running = seconds !== null && seconds !== undefined && seconds >= 0;
    node.classList.toggle('hidden', !running);
    if (running) setText(node, Trvx.fill(t(id), Trvx.clock(seconds)));
  }

  // One state of the service: cards added, updated and removed to match its list.
  function render(state) {
    banner.classList.toggle('hidden', state.attached !== false);
    const seen = new Set();
    for (const u of state.ups || []) {
      const key = String(u.id);
      seen.add(key);
      let card = cards.get(key);
      if (!card) {
        card = makeCard(u);
        cards.set(key, card);
        root.appendChild(card.node);
      }
      updateCard(card, u);
    }
    for (const [key, card] of cards) {
      if (!seen.has(key)) {
        card.node.remove();
        cards.delete(key);
      }
    }
    emptyNote.classList.toggle('hidden', cards.size !== 0);
    document.body.dataset.updated = String(state.time || Date.now());
  }

  Trvx.start('overview', async () => {
    const main = document.querySelector('main');
    main.appendChild(el('h1', null, t(ID.overview)));
    banner = el('p', { class: 'banner hidden', id: 'not-protected', role: 'alert' }, t(ID.notProtected));
    lost = el('p', { class: 'banner hidden', id: 'service-lost', role: 'alert' }, t(ID.serviceGone));
    emptyNote = el('p', { class: 'empty hidden', id: 'no-ups' }, t(ID.noUps));
    root = el('div', { class: 'cards', id: 'cards' });
    Trvx.append(main, [banner, lost, emptyNote, root]);

    render(await Trvx.getJson('/api/v1/ups'));

    // The browser reconnects by itself after the service's retry time.
    const stream = new EventSource('/api/v1/stream');
    stream.addEventListener('state', (e) => {
      lost.classList.add('hidden');
      render(JSON.parse(e.data));
    });
    stream.addEventListener('attached', (e) => {
      const a = JSON.parse(e.data);
      banner.classList.toggle('hidden', a.attached !== false);
    });
    stream.addEventListener('open', () => lost.classList.add('hidden'));
    stream.addEventListener('error', () => lost.classList.remove('hidden'));
  });
})();
