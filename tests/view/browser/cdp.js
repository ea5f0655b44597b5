// SPDX-License-Identifier: MIT
// What the steps of page.js and bench.js share: chromium reached over its
// DevTools port, and its tabs, each known by the name given when it was
// opened (its window.name), kept by the browser between steps.
//
//   FLEET_CDP=http://127.0.0.1:PORT FLEET_VIEW=URL node FILE STEP PAGE ARG...
'use strict';
const { chromium } = require('playwright-core');

// A new tab on the view (or PATH under it), named; errors in its scripts
// are kept for a failure's message.
async function open(browser, name, path) {
  const page = await browser.contexts()[0].newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.addInitScript(() => {
    window.fleetErrors = [];
    window.addEventListener('error', (event) => window.fleetErrors.push(String(event.message)));
    window.addEventListener('unhandledrejection', (event) => window.fleetErrors.push(String(event.reason)));
  });
  await page.goto(new URL(path, process.env.FLEET_VIEW).href);
  await page.evaluate((n) => { window.name = n; }, name);
  return page;
}

async function find(browser, name) {
  for (const context of browser.contexts())
    for (const page of context.pages())
      if ((await page.evaluate(() => window.name).catch(() => '')) === name) return page;
  throw new Error(`no page named ${name}`);
}

// run(STEPS): runs the step that the command line names on its page; a
// step marked `opens: PATH` gets a new tab of that name on PATH ('' for
// the page itself).
function run(steps) {
  const file = require('path').basename(process.argv[1]);
  const [step, name, ...args] = process.argv.slice(2);
  const main = async () => {
    if (!steps[step] || !name) throw new Error(`usage: ${file} ${Object.keys(steps).join('|')} PAGE ARG...`);
    const browser = await chromium.connectOverCDP(process.env.FLEET_CDP, { timeout: 60000 });
    const opens = steps[step].opens;
    const page = opens === undefined ? await find(browser, name) : await open(browser, name, opens);
    await steps[step](page, ...args);
  };
  main().then(() => process.exit(0), (error) => {
    console.error(`${file} ${process.argv.slice(2).join(' ')}: ${error.message}`);
    process.exit(1);
  });
}

module.exports = { run };
