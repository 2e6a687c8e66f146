'use strict';
// One core driven from a Node program of its own, so a test can see what the program prints and
// that it ends by itself once its core has stopped:
//   node core_child.js <scenario> <working folder> <data folder>
const { VeltraCore } = require(process.env.VELTRA_ADDON);

const [scenario, work, data] = process.argv.slice(2);
const say = (...words) => console.log(words.join(' '));

say('init', VeltraCore.init(work));

const scenarios = {
  // Discovers the stand-in unit, then stops the core from inside the callback.
  discover() {
    const core = new VeltraCore(data);
    let returned = false;
    say('set', core.setDiscoverCallback(function (host, ...rest) {
      say('discovered', host, 'args', 1 + rest.length, 'this', this === undefined,
          'after-run', returned);
      say('stop', core.stop());
    }));
    say('run', core.run('serves.lua'));
    returned = true;
  },

  // Drops a running core: collecting it stops the core and lets the program end.
  collect() {
    let core = new VeltraCore(data);
    core.setDiscoverCallback((host) => {
      say('discovered', host);
      setImmediate(() => {
        core = null;
        global.gc();
        say('collected');
      });
    });
    say('run', core.run('serves.lua'));
  },

  // setDiscoverCallback(f), run, stop, run: the function set once hears both runs.
  rerun() {
    const core = new VeltraCore(data);
    let run = 0;
    const heard = new Set();
    core.setDiscoverCallback((host) => {
      if (heard.has(run)) {
        return;
      }
      heard.add(run);
      say('discovered', run, host);
      say('stop', core.stop());
      if (run === 1) {
        setImmediate(() => {
          run = 2;
          say('run', core.run('serves.lua'));
        });
      }
    });
    run = 1;
    say('run', core.run('serves.lua'));
  },

  // A data folder that is a file: the run fails at once, with the callback still set.
  'fails-at-start'() {
    const core = new VeltraCore(require('node:path').join(data, 'user.db'));
    core.setDiscoverCallback((host) => say('discovered', host));
    say('run', core.run('serves.lua'));
  },

  // The start-up script quits the core itself, with the callback still set.
  'quits-itself'() {
    const core = new VeltraCore(data);
    core.setDiscoverCallback((host) => say('discovered', host));
    say('run', core.run('quits.lua'));
  },

  // Sets the callback again and again while each of several cores ends by itself, so that runs
  // end while a function is being handed to them; each run's end lets its function go all the
  // same.
  'rearm-while-ending'() {
    // Without browsing, whose thread would hold each end back past the spell of setting.
    process.env.VELTRA_ENABLE_REMOTE_BUS = '0';
    const cores = [];
    for (let round = 0; round < 15; ++round) {
      const core = new VeltraCore(require('node:path').join(data, `core-${round}`));
      // Kept, so that no collection lets a function go in the run's stead.
      cores.push(core);
      if (!core.run('quits.lua')) {
        say('run false', round);
      }
      const until = Date.now() + 200;
      while (Date.now() < until) {
        core.setDiscoverCallback(() => {});
      }
    }
    say('rounds', cores.length);
  },

  // Calls every method from inside the discover callback, a second instance's among them.
  reenter() {
    const path = require('node:path');
    const core = new VeltraCore(data);
    let once = false;
    core.setDiscoverCallback((host) => {
      if (once) {
        return;
      }
      once = true;
      say('run-async', core.run('serves.lua'));
      say('run-blocking', core.run('quits.lua', 0));
      say('set-other', core.setDiscoverCallback(() => {}));
      say('init', VeltraCore.init(work));
      const other = new VeltraCore(path.join(data, 'other'));
      say('other-run-blocking', other.run('quits.lua', 0));
      say('other-stop', other.stop());
      say('stop', core.stop());
      say('stop-again', core.stop());
      say('set-none', core.setDiscoverCallback(null));
      say('run-again', core.run('serves.lua'));
      say('stop-after-rerun', core.stop());
    });
    say('run', core.run('serves.lua'));
  },

  // Ends the process once the core serves: from a timer, as the main script's work runs out, or
  // through an exception from the discover callback that nobody catches.
  async 'exit-while-running'() {
    const core = new VeltraCore(data);
    say('run', core.run('serves_until_closed.lua'));
    await waitForFile('serving');
    process.exit(0);
  },
  async 'end-while-running'() {
    // Nothing but the wait keeps the event loop: the program ends with its core still running.
    const core = new VeltraCore(data);
    say('run', core.run('serves_until_closed.lua'));
    await waitForFile('serving');
  },
  'throw-while-running'() {
    // Units are discovered once the start-up script is done.
    const core = new VeltraCore(data);
    core.setDiscoverCallback(() => {
      throw new Error('thrown from the callback');
    });
    say('run', core.run('serves_until_closed.lua'));
  },

  // A worker thread runs a core and is terminated while it runs; the folder is free afterwards.
  worker() {
    const { Worker } = require('node:worker_threads');
    const source = `
      const { parentPort, workerData } = require('node:worker_threads');
      const { VeltraCore } = require(process.env.VELTRA_ADDON);
      const core = new VeltraCore(workerData);
      core.setDiscoverCallback((host) => parentPort.postMessage(host));
      parentPort.postMessage(String(core.run('serves.lua')));`;
    const worker = new Worker(source, { eval: true, workerData: data });
    const heard = [];
    worker.on('message', (message) => {
      heard.push(message);
      if (message === 'addon-unit' && heard.filter((m) => m === 'addon-unit').length === 1) {
        say('worker-run', heard[0] === 'true');
        worker.terminate().then(() => {
          say('terminated', true);
          say('folder-free', new VeltraCore(data).run('quits.lua', 0));
        });
      }
    });
    worker.on('error', (error) => say('worker-error', error.message));
  },

  // Runs and stops from promise jobs, and after the run ended by itself.
  async promises() {
    const core = new VeltraCore(data);
    const outcomes = await Promise.all([1, 2, 3].map(async () => core.run('serves.lua')));
    say('runs', outcomes.filter(Boolean).length);
    await waitForLock();
    const stops = await Promise.all([1, 2].map(async () => core.stop()));
    say('stops', stops.filter(Boolean).length);
    say('run-quits', await Promise.resolve().then(() => core.run('quits.lua')));
    await waitForFile('ran');
    // The run ends by itself; a stop then has nothing to stop.
    let stopped = true;
    for (let i = 0; i < 3000 && stopped; ++i) {
      await new Promise((resolve) => setTimeout(resolve, 20));
      stopped = core.stop();
    }
    say('ended', !stopped);
  },

  // Replaces the callback while the core runs: exactly one of the two hears the unit.
  replace() {
    const core = new VeltraCore(data);
    const heard = (which) => (host) => {
      say('heard', which, host);
      say('stop', core.stop());
    };
    core.setDiscoverCallback(heard('first'));
    say('run', core.run('serves.lua'));
    say('replaced', core.setDiscoverCallback(heard('second')));
  },
};

// Resolves once the data folder's lock names this process, that is once the core serves it.
async function waitForLock() {
  const fs = require('node:fs');
  const lock = require('node:path').join(data, '.veltra.lock');
  while (!fs.existsSync(lock) || fs.readFileSync(lock, 'utf8') !== `${process.pid}\n`) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Resolves once the file is in the working folder.
async function waitForFile(name) {
  const fs = require('node:fs');
  while (!fs.existsSync(require('node:path').join(work, name))) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

scenarios[scenario]();
