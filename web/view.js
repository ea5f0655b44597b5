// SPDX-License-Identifier: MIT
'use strict';
// The fleet view. Messages only change the model below and mark what they
// touched; the DOM follows once per animation frame, within a time budget,
// so that ten thousand retained messages arriving at once never stall the
// page and no message re-renders more than its own device, source or entry.

(() => {
  const FEED_LIMIT = 500;
  const FRAME_BUDGET_MS = 12;
  const DEFAULT_CONFIG = { topic_prefix: 'configuration-event', mqtt_path: '/mqtt', history: false };
  const HISTORY_PAGE = 50;
  const AS_OF_DEBOUNCE_MS = 250;
  const SOURCE_TOPICS = new Set(['layout', 'state', 'events']);
  const STATE_OF_TYPE = new Map([
    ['added_entries', 'active'],
    ['changed_entries', 'active'],
    ['inactivated_entries', 'inactive'],
    ['invalidated_entries', 'invalid'],
  ]);
  const BANNER = {
    connecting: 'Connecting to the broker…',
    connected: 'Connected to the broker',
    reconnecting: 'Broker or relay away: reconnecting…',
  };
  const decoder = new TextDecoder();

  // Everything the page knows, in one place.
  const view = {
    prefix: DEFAULT_CONFIG.topic_prefix,
    url: '',
    client: null,
    connection: 'connecting',
    connections: 0,
    devices: new Map(),
    deviceOrder: null,
    totals: { events: 0, gaps: 0, duplicates: 0 },
    dirty: new Set(),
    feed: [],
    filters: { device: '', source: '' },
    filtersChanged: false,
    frame: 0,
    today: '',
    history: false,
    panels: 0,
  };

  const $ = (selector) => document.querySelector(selector);

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // Children kept in key order without re-sorting the container.
  class SortedChildren {
    constructor(container) {
      this.container = container;
      this.keys = [];
      this.nodes = [];
    }

    position(key) {
      let low = 0;
      let high = this.keys.length;
      while (low < high) {
        const middle = (low + high) >> 1;
        if (this.keys[middle] < key) low = middle + 1;
        else high = middle;
      }
      return low;
    }

    insert(key, node) {
      const at = this.position(key);
      this.container.insertBefore(node, this.nodes[at] || null);
      this.keys.splice(at, 0, key);
      this.nodes.splice(at, 0, node);
    }

    remove(key) {
      const at = this.position(key);
      if (this.keys[at] !== key) return;
      this.nodes[at].remove();
      this.keys.splice(at, 1);
      this.nodes.splice(at, 1);
    }
  }

  // ---- time ----

  const pad = (n) => String(n).padStart(2, '0');

  function clock(date) {
    return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
  }

  // HH:MM:SS today, the date too on another day.
  function shortTime(iso) {
    const date = new Date(iso);
    if (Number.isNaN(date.getTime())) return String(iso);
    if (date.toDateString() === view.today) return clock(date);
    return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${clock(date)}`;
  }

  function timeElement(iso) {
    const node = element('time', '', shortTime(iso));
    node.dateTime = iso;
    return node;
  }

  // ---- the model ----

  function markDirty(item) {
    view.dirty.add(item);
    scheduleFlush();
  }

  function deviceFor(id) {
    let device = view.devices.get(id);
    if (!device) {
      device = {
        kind: 'device', id, status: 'unknown', statusText: '', statusSeen: null,
        info: null, sources: new Map(), node: null, sourceOrder: null,
      };
      view.devices.set(id, device);
      markDirty(device);
    }
    return device;
  }

  // A topic level back to its name: %XX runs decoded as UTF-8, %00 = empty.
  function levelName(level) {
    if (level === '%00') return '';
    return level.replace(/(?:%[0-9A-Fa-f]{2})+/g, (run) => {
      try {
        return decodeURIComponent(run);
      } catch {
        return run;
      }
    });
  }

  function sourceName(route, payloadSource) {
    const names = payloadSource && typeof payloadSource === 'object'
      ? [payloadSource.service, payloadSource.object, payloadSource.interface]
      : route.levels.map(levelName);
    return names.map((name) => String(name ?? '')).join('/');
  }

  function sourceFor(route, payloadSource) {
    const device = deviceFor(route.device);
    let source = device.sources.get(route.key);
    if (!source) {
      source = {
        kind: 'source', device, key: route.key, name: sourceName(route, payloadSource),
        hasLayout: false, hasState: false, sequence: null, gaps: 0, duplicates: 0,
        entries: new Map(), node: null, rows: null, removed: false,
        gapsNode: null, duplicatesNode: null, sequenceNode: null, connection: view.connections,
      };
      device.sources.set(route.key, source);
      markDirty(source);
    }
    return source;
  }

  function removeSource(source) {
    source.removed = true;
    source.device.sources.delete(source.key);
    if (source.node) source.device.sourceOrder.remove(source.name + '\u0000' + source.key);
    for (const entry of source.entries.values()) view.dirty.delete(entry);
    view.dirty.delete(source);
    markDirty(source.device);
  }

  function putEntry(source, id, fields) {
    let entry = source.entries.get(id);
    if (!entry) {
      entry = { kind: 'entry', source, id, node: null };
      source.entries.set(id, entry);
    }
    Object.assign(entry, fields);
    markDirty(entry);
    return entry;
  }

  function removeEntry(source, entry) {
    source.entries.delete(entry.id);
    view.dirty.delete(entry);
    if (entry.node) source.rows.remove(entry.id);
  }

  function settingsOf(object) {
    const settings = new Map();
    if (object && typeof object === 'object') {
      for (const [key, value] of Object.entries(object)) settings.set(key, String(value));
    }
    return settings;
  }

  function sameEntry(entry, fields) {
    if (entry.sequence !== fields.sequence || entry.state !== fields.state) return false;
    if (entry.settings.size !== fields.settings.size) return false;
    for (const [key, value] of fields.settings) if (entry.settings.get(key) !== value) return false;
    return true;
  }

  // The retained state is the whole picture up to its sequence; entries that
  // events made newer since are kept.
  function applyState(source, state) {
    const sequence = Number(state.sequence);
    if (Number.isFinite(sequence) && (source.sequence === null || sequence > source.sequence)) {
      source.sequence = sequence;
    }
    const listed = new Set();
    for (const item of Array.isArray(state.entries) ? state.entries : []) {
      if (!item || typeof item !== 'object') continue;
      const id = String(item.id ?? '');
      listed.add(id);
      const current = source.entries.get(id);
      if (current && current.sequence > item.sequence) continue;
      const fields = {
        state: item.state || 'unknown', settings: settingsOf(item.settings),
        type: item.type ?? null, sequence: Number(item.sequence) || 0, changed: item.changed || '',
      };
      // Each state repeats every entry: one the events already drew stays.
      if (current && sameEntry(current, fields)) continue;
      putEntry(source, id, fields);
    }
    for (const entry of [...source.entries.values()]) {
      if (!listed.has(entry.id) && !(entry.sequence > sequence)) removeEntry(source, entry);
    }
    source.hasState = true;
    markDirty(source);
  }

  // A sequence seen before is a duplicate, a jump a gap of the numbers missed.
  function countSequence(source, sequence) {
    if (!Number.isFinite(sequence)) return true;
    if (source.sequence !== null && sequence <= source.sequence) {
      source.duplicates += 1;
      view.totals.duplicates += 1;
      return false;
    }
    const missed = source.sequence === null ? 0 : sequence - source.sequence - 1;
    source.gaps += missed;
    view.totals.gaps += missed;
    source.sequence = sequence;
    return true;
  }

  // What one event does to its entry (see the bridge's state topic).
  function foldEvent(entry, type, changes) {
    const settings = type === 'added_entries' ? new Map() : new Map(entry ? entry.settings : []);
    for (const [key, value] of changes) settings.set(key, value);
    const state = STATE_OF_TYPE.get(type) || (entry ? entry.state : 'unknown');
    return { state, settings };
  }

  function applyEvent(source, event) {
    view.totals.events += 1;
    const sequence = Number(event.sequence);
    const fresh = countSequence(source, sequence);
    markDirty(source);
    if (!fresh) return;
    const values = event.values && typeof event.values === 'object' ? event.values : {};
    const id = String(values.id ?? '');
    const type = typeof values.type === 'string' ? values.type : null;
    const changes = [...settingsOf(event.changes)];
    const entry = source.entries.get(id);
    if (entry && entry.sequence >= sequence) return;
    const before = entry ? entry.settings : new Map();
    const folded = foldEvent(entry, type, changes);
    putEntry(source, id, { ...folded, type, sequence, changed: event.received || '' });
    pushFeed({
      device: source.device.id, source: source.name, sequence, entry: id, type,
      received: event.received || '',
      changes: changes.map(([key, value]) => ({ key, value, changed: before.get(key) !== value })),
    });
  }

  function pushFeed(item) {
    view.feed.push(item);
    // A hidden tab draws nothing: keep only what could still be shown.
    if (view.feed.length > 2 * FEED_LIMIT) view.feed.splice(0, view.feed.length - FEED_LIMIT);
  }

  // ---- messages ----

  function parseTopic(topic) {
    if (!topic.startsWith(view.prefix + '/')) return null;
    const levels = topic.slice(view.prefix.length + 1).split('/');
    if (levels.length === 2 && (levels[1] === 'status' || levels[1] === 'device')) {
      return { kind: levels[1], device: levels[0] };
    }
    if (levels.length === 5 && SOURCE_TOPICS.has(levels[4])) {
      return { kind: levels[4], device: levels[0], levels: levels.slice(1, 4), key: levels.slice(1, 4).join('/') };
    }
    return null;
  }

  function parseJson(text) {
    try {
      const value = JSON.parse(text);
      return value && typeof value === 'object' ? value : null;
    } catch {
      return null;
    }
  }

  function onStatus(route, text, retained) {
    const device = deviceFor(route.device);
    const status = text.startsWith('online') ? 'online' : text === 'offline' ? 'offline' : 'unknown';
    // A change the page saw happen (not a retained message) is dated by the
    // page, which stands in for the bridge's own time while its device info
    // is missing.
    if (status !== device.status) device.statusSeen = retained ? null : new Date().toISOString();
    device.status = status;
    device.statusText = text;
    markDirty(device);
  }

  function onDevice(route, text) {
    const device = deviceFor(route.device);
    device.info = parseJson(text);
    markDirty(device);
  }

  // An empty retained message clears the topic; a source with neither a
  // layout nor a state left is gone.
  function onCleared(route, flag) {
    const device = view.devices.get(route.device);
    const source = device && device.sources.get(route.key);
    if (!source) return;
    source[flag] = false;
    if (!source.hasLayout && !source.hasState) removeSource(source);
    else markDirty(source);
  }

  const SOURCE_HANDLERS = {
    layout(route, payload) {
      const source = sourceFor(route, payload.source);
      source.hasLayout = true;
      markDirty(source);
      return source;
    },
    state(route, payload) {
      const source = sourceFor(route, payload.source);
      applyState(source, payload);
      return source;
    },
    events(route, payload) {
      const source = sourceFor(route, payload.source);
      applyEvent(source, payload);
      return source;
    },
  };

  // One malformed message must not take the client's stream down with it.
  function onMessage(topic, bytes, packet) {
    try {
      dispatch(topic, decoder.decode(bytes), Boolean(packet && packet.retain));
    } catch (error) {
      console.warn(`ignored a message on ${topic}:`, error);
    }
  }

  function dispatch(topic, text, retained) {
    const route = parseTopic(topic);
    if (!route) return;
    if (route.kind === 'status') return onStatus(route, text, retained);
    if (route.kind === 'device') return onDevice(route, text);
    if (text === '') {
      if (route.kind === 'layout') onCleared(route, 'hasLayout');
      if (route.kind === 'state') onCleared(route, 'hasState');
      return;
    }
    const payload = parseJson(text);
    if (payload) SOURCE_HANDLERS[route.kind](route, payload).connection = view.connections;
  }

  // After a reconnection the broker sends every retained layout and state
  // again; a source that had them and is not among them was withdrawn while
  // the page was away (its clearing messages are not retained).
  function dropUnconfirmed(connection) {
    if (connection !== view.connections) return;
    for (const device of view.devices.values()) {
      for (const source of [...device.sources.values()]) {
        if ((source.hasLayout || source.hasState) && source.connection !== connection) removeSource(source);
      }
    }
  }

  // ---- drawing ----

  function scheduleFlush() {
    if (!view.frame) view.frame = requestAnimationFrame(flush);
  }

  function flush() {
    view.frame = 0;
    const start = performance.now();
    view.today = new Date().toDateString();
    for (const item of view.dirty) {
      view.dirty.delete(item);
      RENDER[item.kind](item);
      if (performance.now() - start > FRAME_BUDGET_MS) break;
    }
    if (view.filtersChanged) applyFilters();
    renderFeed();
    renderTotals();
    if (view.dirty.size) scheduleFlush();
  }

  function deviceStatusText(device) {
    const info = device.info || {};
    if (device.status === 'online') {
      const since = info.connected || device.statusSeen;
      return since ? ['online since ', since] : ['online'];
    }
    if (device.status === 'offline') {
      const since = info.published || device.statusSeen;
      return since ? ['offline since about ', since] : ['offline'];
    }
    return ['status unknown'];
  }

  function createDeviceNode(device) {
    const node = element('section', 'device');
    node.dataset.device = device.id;
    const header = element('header', 'device-header');
    header.append(element('h3', 'device-name', device.id), element('p', 'device-status'), element('p', 'device-info'));
    const sources = element('div', 'sources');
    node.append(header, sources);
    device.node = node;
    device.sourceOrder = new SortedChildren(sources);
    view.deviceOrder.insert(device.id, node);
    applyDeviceFilter(device);
  }

  function renderDevice(device) {
    if (!device.node) createDeviceNode(device);
    const node = device.node;
    node.dataset.status = device.status;
    const [label, time] = deviceStatusText(device);
    const status = node.querySelector('.device-status');
    status.replaceChildren(label);
    if (time) status.append(timeElement(time));
    const notes = [];
    if (device.info) {
      if (device.info.host) notes.push(`host ${device.info.host}`);
      if (device.info.version) notes.push(`bridge ${device.info.version}`);
    }
    if (device.status === 'online' && device.statusText.includes(';')) {
      notes.push(device.statusText.slice(device.statusText.indexOf(';') + 1).trim());
    }
    if (!device.sources.size) notes.push('no sources');
    node.querySelector('.device-info').textContent = notes.join(' · ');
    applyDeviceFilter(device);
  }

  // An entries table: a caption for screen readers, a head, an empty body.
  function entriesTable(className) {
    const headRow = element('tr');
    for (const title of ['Entry', 'State', 'Settings', 'Last change']) {
      const cell = element('th', '', title);
      cell.scope = 'col';
      headRow.append(cell);
    }
    const head = element('thead');
    head.append(headRow);
    const table = element('table', className);
    table.append(element('caption', 'visually-hidden'), head, element('tbody'));
    return table;
  }

  // Built once and cloned: ten thousand sources make one each.
  const SOURCE_TEMPLATE = (() => {
    const node = element('article', 'source');
    const counts = element('p', 'source-counts');
    counts.append(element('span', 'gaps'), ', ', element('span', 'duplicates'), element('span', 'sequence'));
    node.append(element('h4', 'source-name'), counts, entriesTable('entries'));
    return node;
  })();

  function createSourceNode(source) {
    const device = source.device;
    if (!device.node) renderDevice(device);
    const node = SOURCE_TEMPLATE.cloneNode(true);
    node.dataset.source = source.name;
    const [heading, counts, table] = node.children;
    heading.textContent = source.name;
    table.caption.textContent = `Entries of ${source.name}`;
    [source.gapsNode, source.duplicatesNode, source.sequenceNode] = counts.children;
    source.node = node;
    source.rows = new SortedChildren(table.tBodies[0]);
    if (view.history) addHistoryControl(source);
    // Same names under different encodings stay apart.
    device.sourceOrder.insert(source.name + '\u0000' + source.key, node);
    applySourceFilter(source);
    applyDeviceFilter(device);
    markDirty(device);
  }

  const counted = (count, noun) => `${count} ${noun}${count === 1 ? '' : 's'}`;

  // Unchanged counts are left alone: a flood touches thousands of sources.
  function setCount(node, count, noun) {
    if (node.dataset.count === String(count)) return;
    node.dataset.count = String(count);
    node.textContent = counted(count, noun);
  }

  function renderSource(source) {
    if (source.removed) return;
    if (!source.node) createSourceNode(source);
    setCount(source.gapsNode, source.gaps, 'gap');
    setCount(source.duplicatesNode, source.duplicates, 'duplicate');
    source.sequenceNode.textContent = source.sequence === null ? '' : ` · sequence ${source.sequence}`;
  }

  function settingsList(settings) {
    const list = element('ul', 'settings');
    for (const key of [...settings.keys()].sort()) {
      const item = element('li');
      item.dataset.key = key;
      item.append(element('span', 'key', key), '=', element('span', 'value', settings.get(key)));
      list.append(item);
    }
    return list;
  }

  // One entry's row, live or as of some time: { id, state, settings, type, sequence, changed }.
  function fillEntryRow(row, entry) {
    row.dataset.state = entry.state;
    const id = element('th', 'entry-id', entry.id === '' ? '(no id)' : entry.id);
    id.scope = 'row';
    const change = element('td', 'entry-change', `${entry.type || 'no type'} #${entry.sequence}`);
    if (entry.changed) change.append(' at ', timeElement(entry.changed));
    const settings = element('td');
    settings.append(settingsList(entry.settings));
    row.replaceChildren(id, element('td', 'entry-state', entry.state), settings, change);
  }

  function renderEntry(entry) {
    const source = entry.source;
    if (source.removed || source.entries.get(entry.id) !== entry) return;
    if (!source.node) createSourceNode(source);
    if (!entry.node) {
      entry.node = element('tr', 'entry');
      entry.node.dataset.entry = entry.id;
      source.rows.insert(entry.id, entry.node);
    }
    fillEntryRow(entry.node, entry);
  }

  const RENDER = { device: renderDevice, source: renderSource, entry: renderEntry };

  // key=value pairs, each changed value in <mark>.
  function changesNode(className, changes) {
    const node = element('span', className);
    for (const change of changes) {
      const value = change.changed ? element('mark', '', change.value) : document.createTextNode(change.value);
      node.append(element('span', 'key', change.key), '=', value, ' ');
    }
    return node;
  }

  function feedNode(item) {
    const node = element('li', 'feed-item');
    Object.assign(node.dataset, {
      device: item.device, source: item.source, sequence: String(item.sequence), entry: item.entry,
    });
    const where = element('span', 'feed-where', `${item.device} · ${item.source} · ${item.entry === '' ? '(no id)' : item.entry}`);
    const what = element('span', 'feed-type', `${item.type || 'no type'} #${item.sequence}`);
    const changes = changesNode('feed-changes', item.changes);
    node.append(timeElement(item.received), ' ', where, ' ', what, ' ', changes);
    node.hidden = !matchesFeed(item);
    return node;
  }

  function renderFeed() {
    if (!view.feed.length) return;
    const items = view.feed.splice(0).slice(-FEED_LIMIT);
    const fragment = document.createDocumentFragment();
    for (let i = items.length - 1; i >= 0; i--) fragment.append(feedNode(items[i]));
    const feed = $('#feed');
    feed.prepend(fragment);
    while (feed.childElementCount > FEED_LIMIT) feed.lastElementChild.remove();
  }

  function renderTotals() {
    const totals = $('#totals');
    const { events, gaps, duplicates } = view.totals;
    if (totals.dataset.events === String(events) && totals.dataset.gaps === String(gaps) &&
        totals.dataset.duplicates === String(duplicates)) return;
    Object.assign(totals.dataset, { events: String(events), gaps: String(gaps), duplicates: String(duplicates) });
    totals.textContent = `${counted(events, 'event')}, ${counted(gaps, 'gap')}, ${counted(duplicates, 'duplicate')}`;
  }

  // ---- history (with a database behind the view) ----

  async function fetchJson(path, signal) {
    const response = await fetch(path, { cache: 'no-store', signal });
    // An abort while the body arrives stays an abort; any other unreadable body is none.
    const body = await response.json().catch((error) => {
      if (error.name === 'AbortError') throw error;
      return undefined;
    });
    if (!response.ok) throw new Error(body && typeof body.error === 'string' ? body.error : `HTTP ${response.status}`);
    if (body === undefined) throw new Error('the reply is not JSON');
    return body;
  }

  function apiPath(endpoint, source, more) {
    const query = new URLSearchParams({ device: source.device.id, source: source.key, ...more });
    return `api/${endpoint}?${query}`;
  }

  // The slider counts whole seconds; "as of" a second includes all of it.
  function asOfIso(seconds) {
    return new Date(seconds * 1000).toISOString().replace(/\.\d{3}Z$/, '.999999Z');
  }

  function addHistoryControl(source) {
    // Many sources, many "History" buttons: each says whose to a screen reader.
    const button = element('button', 'history-toggle', 'History');
    button.append(element('span', 'visually-hidden', ` of ${source.name}`));
    button.type = 'button';
    button.setAttribute('aria-expanded', 'false');
    button.addEventListener('click', () => toggleHistory(source));
    source.node.querySelector('.source-name').after(button);
    source.historyButton = button;
  }

  function createHistoryPanel(source) {
    const id = `history-${++view.panels}`;
    const panel = element('section', 'history-panel');
    panel.id = id;
    panel.setAttribute('aria-labelledby', `${id}-heading`);
    const heading = element('h5', '', `History of ${source.name}`);
    heading.id = `${id}-heading`;

    const controls = element('div', 'as-of-controls');
    const label = element('label', '', 'As of');
    label.htmlFor = `${id}-as-of`;
    const slider = element('input', 'as-of');
    slider.type = 'range';
    slider.id = `${id}-as-of`;
    slider.step = '1';
    slider.disabled = true;
    const time = element('output', 'as-of-time', 'live');
    time.htmlFor = slider.id;
    const live = element('button', 'live', 'Back to live');
    live.type = 'button';
    controls.append(label, slider, time, live);

    const table = entriesTable('entries as-of-entries');
    table.hidden = true;
    const status = element('p', 'history-status');
    status.setAttribute('role', 'status');
    const list = element('ol', 'history-items');
    list.setAttribute('aria-label', `Changes of ${source.name}, newest first`);
    list.tabIndex = 0;  // it scrolls: the keyboard must reach it
    const older = element('button', 'history-older', 'Older changes');
    older.type = 'button';
    older.hidden = true;
    panel.append(heading, controls, table, status, list, older);

    const history = {
      panel, slider, time, live, table, status, list, older, next: null, timer: 0, request: null, opened: 0,
    };
    slider.addEventListener('input', () => onSlider(source, history));
    live.addEventListener('click', () => showLive(history));
    older.addEventListener('click', () => loadHistory(source, history, history.next));
    source.historyButton.setAttribute('aria-controls', id);
    source.node.append(panel);
    return history;
  }

  function toggleHistory(source) {
    const open = source.historyButton.getAttribute('aria-expanded') !== 'true';
    source.historyButton.setAttribute('aria-expanded', String(open));
    if (!source.history) source.history = createHistoryPanel(source);
    const history = source.history;
    history.panel.hidden = !open;
    showLive(history);
    if (!open) return;
    // Opened again: from the newest, as it is now; what the last opening
    // still waits for is dropped.
    history.opened += 1;
    history.list.replaceChildren();
    loadHistory(source, history, null);
  }

  function historyItemNode(item) {
    const event = item && typeof item.event === 'object' && item.event ? item.event : {};
    const values = event.values && typeof event.values === 'object' ? event.values : {};
    const node = element('li', 'history-item');
    const entry = String(values.id ?? '');
    node.dataset.sequence = String(item.sequence);
    node.dataset.entry = entry;
    const type = typeof values.type === 'string' && values.type ? values.type : 'no type';
    const changes = [...settingsOf(event.changes)].map(([key, value]) => ({ key, value, changed: true }));
    node.append(timeElement(String(item.received || event.received || '')), ' ',
      element('span', 'history-entry', entry === '' ? '(no id)' : entry), ' ',
      element('span', 'history-type', `${type} #${item.sequence}`), ' ',
      changes.length ? changesNode('history-changes', changes) : element('span', 'history-changes', 'no values'));
    return node;
  }

  function setSliderRange(history, first, last) {
    const firstMs = Date.parse(first);
    const lastMs = Date.parse(last);
    if (Number.isNaN(firstMs) || Number.isNaN(lastMs)) return;
    const atLive = history.table.hidden;
    history.slider.min = String(Math.floor(firstMs / 1000));
    history.slider.max = String(Math.floor(lastMs / 1000));
    history.slider.disabled = false;
    if (atLive) history.slider.value = history.slider.max;
  }

  async function loadHistory(source, history, before) {
    const opened = history.opened;
    history.older.hidden = true;
    history.status.textContent = 'Loading changes…';
    try {
      const more = { limit: String(HISTORY_PAGE) };
      if (before) more.before = before;
      const page = await fetchJson(apiPath('history', source, more));
      if (opened !== history.opened) return;
      const fragment = document.createDocumentFragment();
      for (const item of Array.isArray(page.events) ? page.events : []) fragment.append(historyItemNode(item));
      history.list.append(fragment);
      history.next = typeof page.next === 'string' ? page.next : null;
      history.older.hidden = history.next === null;
      if (!before) {
        if (page.first && page.last) setSliderRange(history, page.first, page.last);
        else history.slider.disabled = true;
      }
      const count = history.list.childElementCount;
      history.status.textContent = count ? `${counted(count, 'change')} shown` : 'No recorded changes';
    } catch (error) {
      if (opened === history.opened) history.status.textContent = `The history is unavailable: ${error.message}`;
    }
  }

  function onSlider(source, history) {
    const seconds = Number(history.slider.value);
    const iso = asOfIso(seconds);
    history.time.replaceChildren('as of ', timeElement(iso));
    history.slider.setAttribute('aria-valuetext', `as of ${shortTime(iso)}`);
    clearTimeout(history.timer);
    history.timer = setTimeout(() => loadAsOf(source, history, iso), AS_OF_DEBOUNCE_MS);
  }

  async function loadAsOf(source, history, iso) {
    if (history.request) history.request.abort();
    const request = new AbortController();
    history.request = request;
    try {
      const answer = await fetchJson(apiPath('state', source, { at: iso }), request.signal);
      if (history.request !== request) return;
      const state = answer.state && typeof answer.state === 'object' ? answer.state : {};
      const rows = [];
      for (const item of Array.isArray(state.entries) ? state.entries : []) {
        if (!item || typeof item !== 'object') continue;
        const row = element('tr', 'entry');
        row.dataset.entry = String(item.id ?? '');
        fillEntryRow(row, {
          id: row.dataset.entry, state: item.state || 'unknown', settings: settingsOf(item.settings),
          type: item.type ?? null, sequence: Number(item.sequence) || 0, changed: item.changed || '',
        });
        rows.push(row);
      }
      history.table.tBodies[0].replaceChildren(...rows);
      history.table.caption.textContent = `Entries of ${source.name} as of ${shortTime(iso)}`;
      history.table.dataset.at = iso;
      history.table.hidden = false;
      const entries = rows.length === 1 ? '1 entry' : `${rows.length || 'No'} entries`;
      history.status.textContent = `${entries} as of ${shortTime(iso)}`;
    } catch (error) {
      if (error.name === 'AbortError') return;
      history.status.textContent = `The history is unavailable: ${error.message}`;
    } finally {
      if (history.request === request) history.request = null;
    }
  }

  function showLive(history) {
    clearTimeout(history.timer);
    if (history.request) history.request.abort();
    history.request = null;
    history.table.hidden = true;
    delete history.table.dataset.at;
    history.slider.value = history.slider.max;
    history.slider.setAttribute('aria-valuetext', 'live');
    history.time.textContent = 'live';
  }

  // ---- filters ----

  const contains = (text, needle) => !needle || text.toLowerCase().includes(needle);

  function matchesFeed(item) {
    return contains(item.device, view.filters.device) && contains(item.source, view.filters.source);
  }

  function applySourceFilter(source) {
    if (source.node) source.node.hidden = !contains(source.name, view.filters.source);
  }

  // A device shows when its id matches and, with a source filter, when one
  // of its sources does.
  function applyDeviceFilter(device) {
    if (!device.node) return;
    let shown = contains(device.id, view.filters.device);
    if (shown && view.filters.source) {
      shown = [...device.sources.values()].some((source) => contains(source.name, view.filters.source));
    }
    device.node.hidden = !shown;
  }

  function applyFilters() {
    view.filtersChanged = false;
    for (const device of view.devices.values()) {
      for (const source of device.sources.values()) applySourceFilter(source);
      applyDeviceFilter(device);
    }
    for (const node of $('#feed').children) {
      node.hidden = !matchesFeed({ device: node.dataset.device, source: node.dataset.source });
    }
  }

  function onFilterInput() {
    view.filters.device = $('#filter-device').value.trim().toLowerCase();
    view.filters.source = $('#filter-source').value.trim().toLowerCase();
    view.filtersChanged = true;
    scheduleFlush();
  }

  // ---- the connection ----

  function setConnection(state, text) {
    view.connection = state;
    const banner = $('#connection');
    banner.dataset.state = state;
    banner.textContent = text || BANNER[state];
  }

  function refusalText(error) {
    const reason = error && error.message ? error.message.replace(/^Connection refused:\s*/, '') : '';
    return `The broker refused the connection: ${reason.toLowerCase() || 'no reason given'}`;
  }

  // CONNACK codes of a broker that answered no (MQTT.js stops retrying);
  // "server unavailable" is the broker's trouble, not the login's.
  const RECONNECT_MS = 2000;
  const SERVER_UNAVAILABLE = 3;
  const isRefusal = (error) => error && Number.isInteger(error.code) && error.code > 0 && error.code < 256;

  function subscriptions() {
    return ['status', 'device', '+/+/+/layout', '+/+/+/state', '+/+/+/events']
      .map((rest) => `${view.prefix}/+/${rest}`);
  }

  function connect(credentials) {
    const client = mqtt.connect(view.url, {
      protocolVersion: 4,
      clean: true,
      resubscribe: false,
      reconnectPeriod: RECONNECT_MS,
      connectTimeout: 10000,
      clientId: `fleet-view-${Math.random().toString(16).slice(2, 14)}`,
      ...credentials,
    });
    view.client = client;
    // A broker answers a client's packets in order: the SUBACK of a second
    // subscription comes after every retained message of the first.
    client.on('connect', () => {
      setConnection('connected');
      const connection = ++view.connections;
      client.subscribe(subscriptions(), { qos: 0 }, (error) => {
        if (error) return;
        client.subscribe(`${view.prefix}/.view/retained-done`, { qos: 0 }, (late) => {
          if (!late) dropUnconfirmed(connection);
        });
      });
    });
    client.on('message', onMessage);
    client.on('reconnect', () => setConnection('reconnecting'));
    client.on('close', () => {
      if (view.client === client && view.connection === 'connected') setConnection('reconnecting');
    });
    client.on('error', (error) => {
      if (view.client !== client || !isRefusal(error)) return;
      if (error.code !== SERVER_UNAVAILABLE) return setConnection('refused', refusalText(error));
      setConnection('reconnecting');
      setTimeout(() => view.client === client && client.reconnect(), RECONNECT_MS);
    });
  }

  function clearView() {
    if (view.frame) cancelAnimationFrame(view.frame);
    view.frame = 0;
    view.devices.clear();
    view.dirty.clear();
    view.feed.length = 0;
    view.totals = { events: 0, gaps: 0, duplicates: 0 };
    $('#devices').replaceChildren();
    view.deviceOrder = new SortedChildren($('#devices'));
    $('#feed').replaceChildren();
    renderTotals();
  }

  function onLogin(event) {
    event.preventDefault();
    const username = $('#username').value;
    const password = $('#password').value;
    if (view.client) view.client.end(true);
    view.client = null;
    clearView();
    setConnection('connecting');
    connect(username ? { username, password } : {});
  }

  async function loadConfig() {
    try {
      const response = await fetch('config.json', { cache: 'no-cache' });
      if (response.ok) return { ...DEFAULT_CONFIG, ...(await response.json()) };
    } catch {
      // No relay configuration: the defaults.
    }
    return DEFAULT_CONFIG;
  }

  // The relay is on this page's own host, and nowhere else: a link must not
  // be able to send the login form's password to another broker.
  function brokerUrl(path) {
    const url = new URL(path, location.href);
    url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return url.href;
  }

  async function start() {
    view.deviceOrder = new SortedChildren($('#devices'));
    $('#login').addEventListener('submit', onLogin);
    $('#filter-device').addEventListener('input', onFilterInput);
    $('#filter-source').addEventListener('input', onFilterInput);
    const config = await loadConfig();
    view.prefix = String(config.topic_prefix);
    view.history = config.history === true;
    view.url = brokerUrl(String(config.mqtt_path));
    connect({});
  }

  start();
})();
