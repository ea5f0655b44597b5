#!/usr/bin/env node
// SPDX-License-Identifier: MIT
// The view's bench in chromium, over its DevTools port (scripts/bench-view):
//
//   watch PAGE               opens the page and records, from then on, each
//                            feed item as it is added: its source, sequence,
//                            the time, and the "sent" stamp it shows
//   tap PAGE                 opens a bare tab that records each event as
//                            MQTT.js gets it through the view's relay, with
//                            no page to draw: the floor
//   burst PAGE SOURCE N T0   waits for N events of SOURCE; prints how many
//                            the feed and the totals got, and the time from
//                            T0 (wall clock, microseconds)
//   latency PAGE SOURCE N    waits for N events of SOURCE; prints the
//                            latencies from the stamp to the arrival
//
//   node bench.js STEP PAGE ARG...     (see cdp.js)
'use strict';
const { run } = require('./cdp');

const timeout = 1000 * Number(process.env.FLEET_WAIT_SECONDS || 300);

// In the page: the feed's items as they are added.
function recordFeed() {
  window.benchArrivals = [];
  const now = () => Math.round((performance.timeOrigin + performance.now()) * 1000);
  new MutationObserver((mutations) => {
    const at = now();
    for (const mutation of mutations)
      for (const node of mutation.addedNodes) {
        if (!(node instanceof Element) || !node.matches('li.feed-item')) continue;
        const stamp = /\b(\d{16})\b/.exec(node.textContent);
        window.benchArrivals.push({
          source: node.dataset.source, sequence: Number(node.dataset.sequence), at, sent: stamp ? Number(stamp[1]) : null,
        });
      }
  }).observe(document.querySelector('#feed'), { childList: true });
}

// In a bare tab: every event through the relay, parsed as the page would.
function recordMessages(config) {
  window.benchArrivals = [];
  const now = () => Math.round((performance.timeOrigin + performance.now()) * 1000);
  const decoder = new TextDecoder();
  return new Promise((subscribed, failed) => {
    const client = mqtt.connect(new URL(config.mqtt_path, location.href.replace(/^http/, 'ws')).href, { protocolVersion: 4 });
    client.on('connect', () => client.subscribe(`${config.topic_prefix}/+/+/+/+/events`, { qos: 0 }, (error) => (error ? failed(error) : subscribed())));
    client.on('message', (topic, bytes) => {
      const at = now();
      const event = JSON.parse(decoder.decode(bytes));
      const sent = event.changes && event.changes.sent;
      window.benchArrivals.push({
        source: [event.source.service, event.source.object, event.source.interface].join('/'),
        sequence: event.sequence, at, sent: sent ? Number(sent) : null,
      });
    });
  });
}

// Waits until the last (COUNT) of SOURCE has arrived; the arrivals of SOURCE.
async function arrivals(page, source, count) {
  await page.waitForFunction(([source, count]) =>
    window.benchArrivals.some((a) => a.source === source && a.sequence === count), [source, count],
  { timeout, polling: 100 });
  return page.evaluate((source) => window.benchArrivals.filter((a) => a.source === source), source);
}

function percentile(sorted, fraction) {
  return sorted[Math.min(sorted.length - 1, Math.floor(fraction * sorted.length))];
}

const steps = {
  watch: Object.assign(async (page) => {
    await page.waitForSelector('#connection[data-state="connected"]', { timeout });
    await page.evaluate(recordFeed);
  }, { opens: '' }),

  tap: Object.assign(async (page) => {
    const config = await page.evaluate(async () => (await fetch('config.json')).json());
    await page.addScriptTag({ url: new URL('vendor/mqtt.js', page.url()).href });
    await page.evaluate(recordMessages, config);
  }, { opens: 'config.json' }),

  async burst(page, source, count, started) {
    const seen = await arrivals(page, source, Number(count));
    await page.waitForFunction((count) => document.querySelector('#totals').dataset.events === count, count,
      { timeout: 60000, polling: 100 }).catch(() => {});
    const totals = await page.evaluate(() => ({ ...document.querySelector('#totals').dataset }));
    const sequences = new Set(seen.map((a) => a.sequence));
    const last = Math.max(...seen.map((a) => a.at));
    const first = Math.min(...seen.map((a) => a.at));
    console.log(`burst: ${count} events sent; totals: ${totals.events} events, ${totals.gaps} gaps, ${totals.duplicates} duplicates; `
      + `the feed added ${seen.length} items, ${sequences.size} distinct sequences up to ${Math.max(...sequences)}`);
    console.log(`burst: the last in the page ${((last - Number(started)) / 1e6).toFixed(2)} s after the first send `
      + `(${((last - first) / 1e6).toFixed(2)} s from the first item in the page)`);
    if (totals.events !== count || totals.gaps !== '0' || totals.duplicates !== '0')
      throw new Error('the totals are not what the sequence numbers predict');
  },

  async latency(page, source, count) {
    const stamped = (await arrivals(page, source, Number(count))).filter((a) => a.sent !== null)
      .sort((a, b) => a.sequence - b.sequence);
    if (stamped.length === 0) throw new Error('no arrival showed its "sent" stamp');
    const milliseconds = (items) => items.map((a) => (a.at - a.sent) / 1000).sort((a, b) => a - b);
    const latencies = milliseconds(stamped);
    const tenth = Math.max(1, Math.floor(stamped.length / 10));
    console.log(`latency: ${latencies.length} events: p50 ${percentile(latencies, 0.5).toFixed(1)} ms, `
      + `p99 ${percentile(latencies, 0.99).toFixed(1)} ms, max ${latencies[latencies.length - 1].toFixed(1)} ms; `
      + `p50 of the first tenth ${percentile(milliseconds(stamped.slice(0, tenth)), 0.5).toFixed(1)} ms, `
      + `of the last ${percentile(milliseconds(stamped.slice(-tenth)), 0.5).toFixed(1)} ms`);
  },
};

run(steps);
