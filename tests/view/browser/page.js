#!/usr/bin/env node
// SPDX-License-Identifier: MIT
// One step of the browser tests against the fleet view's page in a
// running chromium (see cdp.js): node page.js STEP PAGE ARG...
//
// Every wait is for a condition in the page, bounded by FLEET_WAIT_SECONDS
// (60); a step that fails prints what it waited for and what the page shows.
'use strict';
const { run } = require('./cdp');

const timeout = 1000 * Number(process.env.FLEET_WAIT_SECONDS || 60);

// KEY=VALUE arguments as [key, value] pairs, split at the first "=".
function pairs(args) {
  return args.map((arg) => {
    const at = arg.indexOf('=');
    return [arg.slice(0, at), arg.slice(at + 1)];
  });
}

// What the page shows, for a failure's message.
function summary() {
  const text = (node) => (node ? node.textContent.trim().replace(/\s+/g, ' ') : null);
  const connection = document.querySelector('#connection');
  const totals = document.querySelector('#totals');
  return {
    connection: connection && { state: connection.dataset.state, text: text(connection) },
    totals: totals && { ...totals.dataset },
    devices: [...document.querySelectorAll('section.device')].map((device) => ({
      device: device.dataset.device,
      status: device.dataset.status,
      text: text(device.querySelector('.device-status')),
      hidden: device.hidden,
      sources: [...device.querySelectorAll('article.source')].map((source) => ({
        source: source.dataset.source,
        hidden: source.hidden,
        entries: [...source.querySelectorAll('tr.entry')].map((entry) => ({
          entry: entry.dataset.entry,
          state: entry.dataset.state,
          settings: Object.fromEntries(
            [...entry.querySelectorAll('[data-key]')].map((setting) => [setting.dataset.key, text(setting.querySelector('.value'))])),
        })),
        history: source.querySelector('.history-panel') && {
          hidden: source.querySelector('.history-panel').hidden,
          status: text(source.querySelector('.history-status')),
          asOf: source.querySelector('.as-of-entries').dataset.at || 'live',
          slider: ['min', 'max', 'value'].map((name) => source.querySelector('input.as-of')[name]),
          items: [...source.querySelectorAll('.history-item')].map((item) => item.dataset.sequence).join(' '),
        },
      })),
    })),
    feed: [...document.querySelectorAll('#feed li.feed-item')].slice(0, 5).map((item) => item.outerHTML),
    errors: window.fleetErrors || [],
  };
}

// Helpers defined in the page before each wait.
function pageHelpers() {
  window.fleet = {
    device: (id) => [...document.querySelectorAll('#devices section.device')].find((e) => e.dataset.device === id),
    source: (id, name) => {
      const device = window.fleet.device(id);
      return device && [...device.querySelectorAll('article.source')].find((e) => e.dataset.source === name);
    },
    entry: (id, name, entry) => {
      const source = window.fleet.source(id, name);
      return source && [...source.querySelectorAll('tr.entry')].find((e) => e.dataset.entry === entry);
    },
    panel: (id, name) => {
      const source = window.fleet.source(id, name);
      return source && source.querySelector('.history-panel');
    },
    // The slider's second, as the page asks the state for it.
    asOfIso: (seconds) => new Date(seconds * 1000).toISOString().replace(/\.\d{3}Z$/, '.999999Z'),
    setting: (entry, key) => {
      const setting = [...entry.querySelectorAll('[data-key]')].find((e) => e.dataset.key === key);
      const value = setting && setting.querySelector('.value');
      return value ? value.textContent : undefined;
    },
  };
}

async function until(page, what, condition, arg) {
  await page.evaluate(pageHelpers);
  try {
    await page.waitForFunction(condition, arg, { timeout, polling: 100 });
  } catch (error) {
    const shown = await page.evaluate(summary).catch((e) => `(the page could not be read: ${e.message})`);
    throw new Error(`${what}: ${error.message.split('\n')[0]}\nthe page shows: ${JSON.stringify(shown, null, 1)}`);
  }
}

const steps = {
  // open PAGE: a new tab on the view.
  open: Object.assign(async () => {}, { opens: '' }),

  // connection PAGE STATE [TEXT]: the banner's state, its text holding TEXT.
  async connection(page, state, text = '') {
    await until(page, `the connection ${state} (${text})`, ([state, text]) => {
      const banner = document.querySelector('#connection');
      return banner && banner.dataset.state === state && banner.textContent.includes(text);
    }, [state, text]);
  },

  // device PAGE ID STATUS [TEXT]: the device shown with that status.
  async device(page, id, status, text = '') {
    await until(page, `device ${id} ${status} (${text})`, ([id, status, text]) => {
      const device = window.fleet.device(id);
      const line = device && device.querySelector('.device-status');
      return device && device.dataset.status === status && line && line.textContent.includes(text);
    }, [id, status, text]);
  },

  // entry PAGE ID SOURCE ENTRY STATE [KEY=VALUE...]: an entry shown with
  // that state and those values.
  async entry(page, id, source, entry, state, ...settings) {
    await until(page, `entry ${entry} of ${id} ${source}: ${state} ${settings.join(' ')}`,
      ([id, source, entry, state, settings]) => {
        const row = window.fleet.entry(id, source, entry);
        return row && row.dataset.state === state && settings.every(([key, value]) => window.fleet.setting(row, key) === value);
      }, [id, source, entry, state, pairs(settings)]);
  },

  // feed PAGE ID SOURCE ENTRY KEY=VALUE...: the newest feed item of the
  // entry marks each VALUE as changed.
  async feed(page, id, source, entry, ...changes) {
    await until(page, `a feed item of ${id} ${source} ${entry} marking ${changes.join(' ')}`,
      ([id, source, entry, changes]) => {
        const item = [...document.querySelectorAll('#feed li.feed-item')].find(
          (e) => e.dataset.device === id && e.dataset.source === source && e.dataset.entry === entry);
        if (!item || !/^[1-9][0-9]*$/.test(item.dataset.sequence)) return false;
        const marked = [...item.querySelectorAll('mark')].map((mark) => mark.textContent);
        return changes.every(([, value]) => marked.some((text) => text.includes(value)));
      }, [id, source, entry, pairs(changes)]);
  },

  // gone PAGE ID [SOURCE]: the device, or its source, no longer shown.
  async gone(page, id, source) {
    await until(page, `${id} ${source || ''} gone`, ([id, source]) =>
      !(source ? window.fleet.source(id, source) : window.fleet.device(id)), [id, source]);
  },

  // absent PAGE ID: the device is not shown now.
  async absent(page, id) {
    await page.evaluate(pageHelpers);
    if (await page.evaluate((id) => Boolean(window.fleet.device(id)), id))
      throw new Error(`device ${id} is shown: ${JSON.stringify(await page.evaluate(summary), null, 1)}`);
  },

  // totals PAGE EVENTS GAPS DUPLICATES
  async totals(page, events, gaps, duplicates) {
    await until(page, `totals of ${events} events, ${gaps} gaps, ${duplicates} duplicates`, (want) => {
      const totals = document.querySelector('#totals');
      return totals && totals.dataset.events === want[0] && totals.dataset.gaps === want[1] && totals.dataset.duplicates === want[2];
    }, [events, gaps, duplicates]);
  },

  // filter PAGE device|source TEXT SHOWN...: after typing TEXT, exactly the
  // SHOWN devices (ID) or sources (ID:SOURCE) are not hidden.
  async filter(page, kind, text, ...shown) {
    await page.fill(`#filter-${kind}`, text);
    await until(page, `the ${kind} filter "${text}" showing ${shown.join(' ')}`, ([kind, shown]) => {
      const items = kind === 'device'
        ? [...document.querySelectorAll('section.device')].map((e) => [e.dataset.device, e.hidden])
        : [...document.querySelectorAll('article.source')].map((e) => [`${e.closest('section.device').dataset.device}:${e.dataset.source}`, e.hidden]);
      const visible = items.filter(([, hidden]) => !hidden).map(([name]) => name).sort();
      return JSON.stringify(visible) === JSON.stringify([...shown].sort());
    }, [kind, shown]);
  },

  // history PAGE ID SOURCE: the source's History button pressed, its
  // panel open and loaded.
  async history(page, id, source) {
    await until(page, `a History button on ${id} ${source}`, ([id, source]) => {
      const node = window.fleet.source(id, source);
      return node && node.querySelector('button.history-toggle');
    }, [id, source]);
    await page.evaluate(([id, source]) => window.fleet.source(id, source).querySelector('button.history-toggle').click(),
      [id, source]);
    await until(page, `the history of ${id} ${source} open`, ([id, source]) => {
      const panel = window.fleet.panel(id, source);
      return panel && !panel.hidden && / shown$|^No recorded/.test(panel.querySelector('.history-status').textContent);
    }, [id, source]);
  },

  // history-items PAGE ID SOURCE FIRST LAST OLDER: the panel lists the
  // sequences FIRST down to LAST, each once, and offers older ones or not
  // (yes|no).
  async 'history-items'(page, id, source, first, last, older) {
    await until(page, `the history of ${id} ${source} listing ${first}..${last}, older: ${older}`,
      ([id, source, first, last, older]) => {
        const panel = window.fleet.panel(id, source);
        if (!panel) return false;
        const shown = [...panel.querySelectorAll('li.history-item')].map((item) => Number(item.dataset.sequence));
        const want = [];
        for (let n = Number(first); n >= Number(last); n--) want.push(n);
        return JSON.stringify(shown) === JSON.stringify(want) && panel.querySelector('.history-older').hidden === (older === 'no');
      }, [id, source, first, last, older]);
  },

  // history-item PAGE ID SOURCE SEQUENCE ENTRY TYPE KEY=VALUE...: the item
  // names its entry and type, with each value marked, as text only.
  async 'history-item'(page, id, source, sequence, entry, type, ...changes) {
    await until(page, `history item ${sequence} of ${id} ${source}: ${entry} ${type} ${changes.join(' ')}`,
      ([id, source, sequence, entry, type, changes]) => {
        const panel = window.fleet.panel(id, source);
        const item = panel && [...panel.querySelectorAll('li.history-item')].find((e) => e.dataset.sequence === sequence);
        if (!item || item.dataset.entry !== entry || !item.querySelector('time[datetime]')) return false;
        if (item.querySelector('.history-entry').textContent !== entry) return false;
        if (!item.querySelector('.history-type').textContent.startsWith(`${type} #${sequence}`)) return false;
        const marked = [...item.querySelectorAll('mark')].map((mark) => mark.textContent);
        const tags = new Set([...item.querySelectorAll('*')].map((e) => e.localName));
        return changes.every(([key, value]) => marked.includes(value) && item.textContent.includes(`${key}=${value}`)) &&
          [...tags].every((tag) => ['time', 'span', 'mark'].includes(tag));
      }, [id, source, sequence, entry, type, pairs(changes)]);
  },

  // older PAGE ID SOURCE: the "older" button pressed.
  async older(page, id, source) {
    await page.evaluate(([id, source]) => window.fleet.panel(id, source).querySelector('.history-older').click(),
      [id, source]);
  },

  // as-of PAGE ID SOURCE OFFSET [KEY...]: with no keys, the slider set to
  // OFFSET seconds past its start; with keys, those pressed on it, which
  // must bring it there. Waits for the entries as of that second.
  async 'as-of'(page, id, source, offset, ...keys) {
    await page.evaluate(pageHelpers);
    const slider = await page.evaluateHandle(([id, source]) => window.fleet.panel(id, source).querySelector('input.as-of'),
      [id, source]);
    if (keys.length) {
      await slider.focus();
      for (const key of keys) await page.keyboard.press(key);
    } else {
      await slider.evaluate((node, offset) => {
        node.value = String(Number(node.min) + Number(offset));
        node.dispatchEvent(new Event('input', { bubbles: true }));
      }, offset);
    }
    await until(page, `the history of ${id} ${source} as of ${offset} s past its start`, ([id, source, offset]) => {
      const panel = window.fleet.panel(id, source);
      const slider = panel.querySelector('input.as-of');
      const at = window.fleet.asOfIso(Number(slider.min) + Number(offset));
      const table = panel.querySelector('.as-of-entries');
      return Number(slider.value) === Number(slider.min) + Number(offset) && !table.hidden && table.dataset.at === at &&
        panel.querySelector('.as-of-time time').dateTime === at;
    }, [id, source, offset]);
  },

  // as-of-entries PAGE ID SOURCE ENTRY@STATE[@KEY=VALUE,...]...: exactly
  // those entries as of the slider's time, with those states and values.
  async 'as-of-entries'(page, id, source, ...entries) {
    const want = entries.map((text) => {
      const [entry, state, settings = ''] = text.split('@');
      return [entry, state, settings ? pairs(settings.split(',')) : []];
    });
    await until(page, `the history of ${id} ${source} showing ${entries.join(' ')}`, ([id, source, want]) => {
      const rows = [...window.fleet.panel(id, source).querySelectorAll('.as-of-entries tr.entry')];
      return rows.length === want.length && want.every(([entry, state, settings]) => {
        const row = rows.find((e) => e.dataset.entry === entry);
        return row && row.dataset.state === state && settings.every(([key, value]) => window.fleet.setting(row, key) === value);
      });
    }, [id, source, want]);
  },

  // live PAGE ID SOURCE: back to live: no entries as of a time shown.
  async live(page, id, source) {
    await page.evaluate(([id, source]) => window.fleet.panel(id, source).querySelector('button.live').click(), [id, source]);
    await until(page, `the history of ${id} ${source} back to live`, ([id, source]) => {
      const panel = window.fleet.panel(id, source);
      const slider = panel.querySelector('input.as-of');
      return panel.querySelector('.as-of-entries').hidden && panel.querySelector('.as-of-time').textContent === 'live' &&
        slider.value === slider.max;
    }, [id, source]);
  },

  // api PAGE STATUS PATH...: each PATH fetched by the page itself answers
  // STATUS with JSON, an error's with a message.
  async api(page, status, ...paths) {
    for (const path of paths) {
      const answer = await page.evaluate(async (path) => {
        const response = await fetch(path, { cache: 'no-store' });
        return { status: response.status, type: response.headers.get('content-type'), body: await response.text() };
      }, path);
      const body = (() => { try { return JSON.parse(answer.body); } catch { return null; } })();
      const good = answer.status === Number(status) && answer.type === 'application/json' && body &&
        (answer.status === 200 || typeof body.error === 'string');
      if (!good) throw new Error(`${path}: wanted ${status} with JSON, got ${JSON.stringify(answer)}`);
    }
  },

  // accessible PAGE: axe-core finds nothing wrong with the page as shown.
  async accessible(page) {
    await page.evaluate(require('fs').readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8'));
    const violations = await page.evaluate(async () => (await window.axe.run(document)).violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 3).map((n) => n.html),
    })));
    if (violations.length) throw new Error(`axe: ${JSON.stringify(violations, null, 1)}`);
  },

  // login PAGE USER PASSWORD: the form submitted.
  async login(page, user, password) {
    await page.fill('#username', user);
    await page.fill('#password', password);
    await page.click('#connect');
  },

  // screenshot PAGE FILE
  async screenshot(page, file) {
    // A tab behind another may get no frames drawn to capture.
    await page.bringToFront();
    await page.screenshot({ path: file, fullPage: true, timeout });
  },
};

run(steps);
