'use strict';
// The addon as a Node program meets it: its class, a core run blocking and on a thread of its
// own, discovery reported on the JavaScript thread, and programs that end once their core stops.
const test = require('node:test');
const assert = require('node:assert');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const addon = process.env.VELTRA_ADDON;
const standIn = process.env.VELTRA_DNSSD_STAND_IN;
const userDbTemplate = process.env.VELTRA_USER_DB_TEMPLATE;
const { VeltraCore } = require(addon);

// A working folder with the start-up scripts, and a data folder holding a copy of the template
// user database (services then listen on the loopback address only).
function makeRoot(name) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `veltra-addon-${name}-`));
  const work = path.join(root, 'work');
  const data = path.join(root, 'data');
  fs.mkdirSync(work);
  fs.mkdirSync(data);
  fs.copyFileSync(userDbTemplate, path.join(data, 'user.db'));
  fs.writeFileSync(path.join(work, 'quits.lua'),
    "local f = io.open('ran', 'w') f:write('ran') f:close() manager:quit()");
  fs.writeFileSync(path.join(work, 'serves.lua'),
    "assert(manager:open_database('user.db')) assert(manager:service('console', 0))");
  // As serves.lua, then makes the file "serving"; the core's Lua state makes the file "closed"
  // once the core has stopped.
  fs.writeFileSync(path.join(work, 'serves_until_closed.lua'),
    "closing = setmetatable({}, {__gc = function() io.open('closed', 'w'):close() end}) " +
    "assert(manager:open_database('user.db')) assert(manager:service('console', 0)) " +
    "io.open('serving', 'w'):close()");
  return { root, work, data };
}

// Runs a scenario of core_child.js in a Node program of its own, with the DNS-SD stand-in
// preloaded after whatever the suite runs with; resolves once the program has ended by itself,
// or after the bound with the program killed. `closed` tells whether a core's Lua state was
// closed, that is whether a core was stopped before the program ended.
function runChild(scenario, flags = []) {
  const { root, work, data } = makeRoot(scenario);
  const env = { ...process.env };
  delete env.VELTRA_ENABLE_REMOTE_BUS;
  env.LD_PRELOAD = [env.LD_PRELOAD, standIn].filter(Boolean).join(':');
  const args = [...flags, path.join(__dirname, 'core_child.js'), scenario, work, data];
  return new Promise((resolve) => {
    execFile(process.execPath, args, { env, timeout: 60000, killSignal: 'SIGKILL' },
      (error, stdout, stderr) => {
        const closed = fs.existsSync(path.join(work, 'closed'));
        fs.rmSync(root, { recursive: true, force: true });
        resolve({ code: error ? (error.code ?? error.signal) : 0, lines: stdout.split('\n'),
          stderr, closed });
      });
  });
}

// Runs the scenario and checks that the program ended by itself having printed just these lines.
async function assertChildSays(scenario, expected) {
  const { code, lines, stderr } = await runChild(scenario);
  assert.strictEqual(code, 0, stderr);
  assert.deepStrictEqual(lines.filter(Boolean), expected);
}

test('the module exports the class with its methods', () => {
  assert.strictEqual(typeof VeltraCore, 'function');
  assert.strictEqual(VeltraCore.name, 'VeltraCore');
  assert.strictEqual(typeof VeltraCore.init, 'function');
  for (const method of ['run', 'stop', 'setDiscoverCallback']) {
    assert.strictEqual(typeof VeltraCore.prototype[method], 'function', method);
  }
});

test('a core that never ran has nothing to stop, whatever it was made with', () => {
  for (const argument of [[], [undefined], [null], ['']]) {
    const core = new VeltraCore(...argument);
    assert.strictEqual(core.stop(), false);
    assert.strictEqual(core.setDiscoverCallback(null), true);
    assert.strictEqual(core.setDiscoverCallback(() => {}), true);
    assert.strictEqual(core.setDiscoverCallback('not a function'), true);
  }
});

test('a text argument of another type than a string is refused with a TypeError', () => {
  const core = new VeltraCore();
  const calls = {
    'the data folder': (value) => new VeltraCore(value),
    'the working folder': (value) => VeltraCore.init(value),
    'the start-up script': (value) => core.run(value),
    'the start-up script of a blocking run': (value) => core.run(value, 0),
  };
  for (const [name, call] of Object.entries(calls)) {
    for (const value of [42, {}, true, ['a'], () => 'a']) {
      assert.throws(() => call(value), TypeError, `${name}: ${typeof value}`);
    }
  }
  assert.strictEqual(core.stop(), false, 'a refused run started a core');
});

test('init enters the working folder and refuses one that is missing', () => {
  const { root, work } = makeRoot('init');
  const before = process.cwd();
  try {
    assert.strictEqual(VeltraCore.init(path.join(root, 'missing')), false);
    assert.ok(!fs.existsSync('serves.lua'));
    assert.strictEqual(VeltraCore.init(work), true);
    // Node remembers the folder it last entered itself; a relative name shows where the process
    // stands.
    assert.ok(fs.existsSync('serves.lua'));
  } finally {
    process.chdir(before);
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('a blocking run runs the start-up script in the data folder given and returns', () => {
  const { root, work, data } = makeRoot('blocking');
  const before = process.cwd();
  try {
    assert.strictEqual(VeltraCore.init(work), true);
    const core = new VeltraCore(data);
    assert.strictEqual(core.run('quits.lua', 0), true);
    assert.strictEqual(fs.readFileSync(path.join(work, 'ran'), 'utf8'), 'ran');
    assert.ok(fs.statSync(path.join(data, 'take')).isDirectory());
    assert.strictEqual(core.stop(), false);
  } finally {
    process.chdir(before);
    fs.rmSync(root, { recursive: true, force: true });
  }
});

// Resolves once the file holds the text, or rejects after a bound.
async function waitForText(file, text) {
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    if (fs.existsSync(file) && fs.readFileSync(file, 'utf8') === text) {
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`${file} never held ${JSON.stringify(text)}`);
}

test('a data folder another core serves is refused, and free again once that core stops',
  async () => {
    const { root, work, data } = makeRoot('in-use');
    const before = process.cwd();
    try {
      assert.strictEqual(VeltraCore.init(work), true);
      const first = new VeltraCore(data);
      assert.strictEqual(first.run('serves.lua'), true);
      await waitForText(path.join(data, '.veltra.lock'), `${process.pid}\n`);
      const second = new VeltraCore(data);
      assert.strictEqual(second.run('quits.lua', 0), false);
      assert.ok(!fs.existsSync(path.join(work, 'ran')), 'the script ran on a folder in use');
      assert.strictEqual(first.stop(), true);
      assert.strictEqual(second.run('quits.lua', 0), true);
      assert.strictEqual(fs.readFileSync(path.join(work, 'ran'), 'utf8'), 'ran');
    } finally {
      process.chdir(before);
      fs.rmSync(root, { recursive: true, force: true });
    }
  });

test('an asynchronous run reports discoveries on the JavaScript thread, and the program ends ' +
     'once the core is stopped', async () => {
  await assertChildSays('discover', [
    'init true',
    'set true',
    'run true',
    'discovered addon-unit args 1 this true after-run true',
    'stop true',
  ]);
});

test('a stopped core keeps its discover callback for the next run, and the program ends', async () => {
  await assertChildSays('rerun', [
    'init true',
    'run true',
    'discovered 1 addon-unit',
    'stop true',
    'run true',
    'discovered 2 addon-unit',
    'stop true',
  ]);
});

test('collecting an object whose core runs stops the core, and the program ends', async () => {
  const { code, lines, stderr } = await runChild('collect', ['--expose-gc']);
  assert.strictEqual(code, 0, stderr);
  assert.ok(lines.includes('discovered addon-unit'), lines.join('\n'));
  assert.ok(lines.includes('collected'), lines.join('\n'));
});

test('replacing the callback while the core runs hands each unit to one of them', async () => {
  const { code, lines, stderr } = await runChild('replace');
  assert.strictEqual(code, 0, stderr);
  const heard = lines.filter((line) => line.startsWith('heard '));
  assert.strictEqual(heard.length, 1, lines.join('\n'));
  assert.match(heard[0], /^heard (first|second) addon-unit$/);
  assert.ok(lines.includes('replaced true'));
  assert.ok(lines.includes('stop true'));
});

test('a core whose run ends by itself lets the program end while a discover callback is set',
  async () => {
    for (const scenario of ['fails-at-start', 'quits-itself']) {
      const { code, lines, stderr } = await runChild(scenario);
      assert.strictEqual(code, 0, `${scenario}: ${stderr}`);
      assert.ok(lines.includes('run true'), `${scenario}: ${lines.join('\n')}`);
    }
  });

test('a callback set while runs end by themselves is let go with them, and the program ends',
  async () => {
    await assertChildSays('rearm-while-ending', ['init true', 'rounds 15']);
  });

test('every method called from inside the discover callback answers truly', async () => {
  await assertChildSays('reenter', [
    'init true',
    'run true',
    'run-async false',
    'run-blocking false',
    'set-other true',
    'init true',
    'other-run-blocking true',
    'other-stop false',
    'stop true',
    'stop-again false',
    'set-none true',
    'run-again true',
    'stop-after-rerun true',
  ]);
});

test('a program that ends while its core runs ends cleanly, however it ends', async () => {
  const cases = [
    { scenario: 'exit-while-running', code: 0 },
    { scenario: 'end-while-running', code: 0 },
    { scenario: 'throw-while-running', code: 1 },
  ];
  for (const { scenario, code: expected } of cases) {
    const { code, lines, stderr, closed } = await runChild(scenario);
    assert.strictEqual(code, expected, `${scenario}: ${stderr}`);
    assert.ok(lines.includes('run true'), `${scenario}: ${lines.join('\n')}`);
    assert.doesNotMatch(stderr, /Sanitizer|runtime error/, scenario);
    // Stopped first: the library's statics are destroyed as the process ends.
    assert.ok(closed, `${scenario}: the core was not stopped before the program ended`);
  }
});

test('a worker thread terminated while its core runs lets the data folder go', async () => {
  const { code, lines, stderr } = await runChild('worker');
  assert.strictEqual(code, 0, stderr);
  for (const line of ['worker-run true', 'terminated true', 'folder-free true']) {
    assert.ok(lines.includes(line), `${line}: ${lines.join('\n')}\n${stderr}`);
  }
});

test('runs and stops from promise jobs answer truly, after the run ended too', async () => {
  await assertChildSays('promises',
    ['init true', 'runs 1', 'stops 1', 'run-quits true', 'ended true']);
});

test('a method on an object that is no core, or the class called without new, throws', () => {
  assert.throws(() => VeltraCore(), TypeError);
  for (const method of ['run', 'stop', 'setDiscoverCallback']) {
    for (const receiver of [{}, 42, undefined, Object.create(VeltraCore.prototype)]) {
      assert.throws(() => VeltraCore.prototype[method].call(receiver), Error,
        `${method} on ${typeof receiver}`);
    }
  }
});

test('the run mode is a number or a boolean; any other type is refused with a TypeError', () => {
  const { root, work, data } = makeRoot('mode');
  const before = process.cwd();
  try {
    assert.strictEqual(VeltraCore.init(work), true);
    const core = new VeltraCore(data);
    for (const value of ['0', {}, [0], () => 0, 0n]) {
      assert.throws(() => core.run('quits.lua', value), TypeError, typeof value);
    }
    assert.strictEqual(core.stop(), false, 'a refused run started a core');
    // A blocking run has run its script when it returns.
    for (const blocking of [0, false]) {
      fs.rmSync(path.join(work, 'ran'), { force: true });
      assert.strictEqual(core.run('quits.lua', blocking), true);
      assert.ok(fs.existsSync(path.join(work, 'ran')), `${blocking}: the run did not block`);
    }
  } finally {
    process.chdir(before);
    fs.rmSync(root, { recursive: true, force: true });
  }
});
