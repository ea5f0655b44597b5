// SPDX-License-Identifier: MIT
// How long the page takes to show a synthetic fleet, in Debian's chromium.
//   node web/dev/measure.mjs URL BROKER_PORT [DEVICES SOURCES EVENTS]
// URL is the page (the view, or a development server); the broker is the
// one behind it. playwright-core is taken from NODE_PATH or the working
// directory's node_modules (the tree does not carry it).
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.cwd(), 'noop.js'));
const { chromium } = require('playwright-core');
const [url, port, devices = '1000', sources = '10', events = '10000'] = process.argv.slice(2);
const fleet = path.join(path.dirname(new URL(import.meta.url).pathname), 'fleet.py');
const total = Number(devices) * Number(sources);

function publish(...extra) {
  execFileSync('/usr/bin/python3', [fleet, '--port', port, '--devices', devices, '--sources', sources, ...extra],
    { stdio: 'inherit' });
}

publish();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
try {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    window.longest = 0;
    new PerformanceObserver((list) => {
      for (const task of list.getEntries()) window.longest = Math.max(window.longest, task.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
  const loading = Date.now();
  await page.goto(url);
  await page.waitForFunction((n) => document.getElementsByClassName('entry').length === 2 * n &&
    document.getElementsByClassName('source').length === n, total, { timeout: 300000, polling: 100 });
  const shown = Date.now() - loading;
  const longestLoad = await page.evaluate(() => window.longest);
  console.log(`${devices} devices x ${sources} sources: shown ${shown} ms after navigation; longest task ${Math.round(longestLoad)} ms`);

  await page.evaluate(() => { window.longest = 0; });
  const sending = Date.now();
  publish('--events', events, '--retained', 'no');
  await page.waitForFunction((n) => document.querySelector('#totals').dataset.events === String(n),
    Number(events), { timeout: 300000, polling: 100 });
  const counted = Date.now() - sending;
  const state = await page.evaluate(() => ({
    longest: window.longest, feed: document.querySelectorAll('li.feed-item').length,
    gaps: document.querySelector('#totals').dataset.gaps,
    duplicates: document.querySelector('#totals').dataset.duplicates,
  }));
  console.log(`${events} events: counted ${counted} ms after publishing began; longest task ${Math.round(state.longest)} ms;` +
    ` feed ${state.feed} items, ${state.gaps} gaps, ${state.duplicates} duplicates`);
} finally {
  await browser.close();
}
