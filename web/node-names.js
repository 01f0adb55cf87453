// Emscripten's ES module reads require and __dirname in Node, which an ES module has not: they
// are made here from the module's own URL, and nothing is done in a browser.
const in_node_for_core = typeof process === 'object' && typeof process.versions?.node === 'string';
const require = in_node_for_core
  ? (await import('node:module')).createRequire(import.meta.url)
  : undefined;
const __dirname = in_node_for_core
  ? (await import('node:path')).dirname((await import('node:url')).fileURLToPath(import.meta.url))
  : '';
