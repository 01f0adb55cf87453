// npm pack makes a package of the built folder, holding the module whole, and the package's own
// copy, unpacked elsewhere, opens an archive.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { archive_bytes, scratch, web_folder } from './harness.mjs';

test('npm pack makes the package, and the package works', async (t) => {
  const npm = spawnSync('npm', ['--version'], { encoding: 'utf8' });
  if (npm.status !== 0) {
    t.skip('no npm on this machine (scripts/setup.sh --web)');
    return;
  }
  const folder = scratch();
  const packed = spawnSync('npm', ['pack', '--json', '--pack-destination', folder],
    { cwd: web_folder, encoding: 'utf8' });
  assert.equal(packed.status, 0, packed.stderr);
  const [report] = JSON.parse(packed.stdout);
  assert.deepEqual(report.files.map((f) => f.path).sort(),
    ['LICENSE', 'README.md', 'package.json', 'sheaf-bundle.mjs', 'sheaf-core.mjs', 'sheaf.cjs',
      'sheaf.d.ts', 'sheaf.mjs']);
  const unpacked = spawnSync('tar', ['-xzf', path.join(folder, report.filename), '-C', folder]);
  assert.equal(unpacked.status, 0);
  const m = await import(path.join(folder, 'package', 'sheaf.mjs'));
  const a = await m.openArchive(new Uint8Array(archive_bytes([['a.txt', 'hello']])));
  assert.equal(Buffer.from(await a.read(a.members[0])).toString(), 'hello');
  assert.equal(JSON.parse(fs.readFileSync(path.join(folder, 'package', 'package.json'))).main,
    'sheaf.mjs');
  // Installed in a project of npm init's kind (CommonJS), require('sheaf') works, each call
  // asynchronous; and the types name every export.
  const project = path.join(folder, 'project');
  fs.mkdirSync(path.join(project, 'node_modules'), { recursive: true });
  fs.writeFileSync(path.join(project, 'package.json'), '{"name": "p", "version": "1.0.0"}');
  fs.cpSync(path.join(folder, 'package'), path.join(project, 'node_modules', 'sheaf'),
    { recursive: true });
  fs.writeFileSync(path.join(project, 'index.js'), `const sheaf = require('sheaf');
sheaf.openArchive(new Uint8Array(${JSON.stringify([...archive_bytes([['a.txt', 'hello']])])}))
  .then((a) => a.read('a.txt')).then((b) => console.log(Buffer.from(b).toString()));`);
  const required = spawnSync(process.execPath, ['index.js'], { cwd: project, encoding: 'utf8' });
  assert.equal(required.status, 0, required.stderr);
  assert.equal(required.stdout, 'hello\n');
  const types = fs.readFileSync(path.join(folder, 'package', 'sheaf.d.ts'), 'utf8');
  for (const name of Object.keys(m)) {
    assert.match(types, new RegExp(`export function ${name}\\(`), name);
  }
});

test('a member is read by its name: the last of that name, as sheaf -x writes it', async () => {
  const m = await import(path.join(web_folder, 'sheaf.mjs'));
  const a = await m.openArchive(new Uint8Array(archive_bytes([['a.txt', 'un'], ['b', 'x'],
    ['a.txt', 'deux']])));
  assert.equal(Buffer.from(await a.read('a.txt')).toString(), 'deux');
  assert.equal(Buffer.from(await a.read('b', { end: 1 })).toString(), 'x');
  await assert.rejects(a.read('absent'), (e) => e.code === 'SHEAF_ENOTFOUND');
});

test('the bundle, both modules in one with no import of a file, reads and writes alike', async () => {
  const bundle = await import(path.join(web_folder, 'sheaf-bundle.mjs'));
  const plain = await import(path.join(web_folder, 'sheaf.mjs'));
  assert.deepEqual(Object.keys(bundle).sort(), Object.keys(plain).sort());
  const w = await bundle.newArchive();
  w.add('a.txt', new Uint8Array([104, 105]));
  const made = await w.finish();
  assert.deepEqual(Buffer.from(await made.arrayBuffer()), archive_bytes([['a.txt', 'hi']]));
  const a = await bundle.openArchive(made);
  assert.deepEqual(a.members, (await plain.openArchive(made)).members);
  const text = fs.readFileSync(path.join(web_folder, 'sheaf-bundle.mjs'), 'utf8');
  assert.ok(!/^\s*import\s[^(]/m.test(text) && !text.includes('</script'));
});

// The built folder is the module's: the page's files, which need its own packages and build
// (web/page/build.mjs), would fail there on their imports.
test('the built folder holds the module\'s files and none of the page\'s', () => {
  const files = fs.readdirSync(web_folder);
  for (const name of ['sheaf.mjs', 'sheaf-core.mjs', 'sheaf-bundle.mjs', 'package.json', 'README.md']) {
    assert.ok(files.includes(name), name);
  }
  for (const name of ['index.html', 'page.mjs', 'page.css']) {
    assert.ok(!files.includes(name), name);
  }
});
