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

scenarios[scenario]();
