#!/usr/bin/env node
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
