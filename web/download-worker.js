// The page's downloads that it makes as it goes (a zip of every member): the page hands this
// worker the stream and opens its address, which the worker answers with that stream, so that
// the browser writes it to disk as it comes and nothing holds it whole (a Blob of more than about
// 2 GiB cannot be made in Chromium).
const waiting = new Map();

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('message', (event) => {
    const {id, name, stream} = event.data;
    waiting.set(id, {name, stream});
    event.ports[0].postMessage(id);
});

self.addEventListener('fetch', (event) => {
    const url = new URL(event.request.url);
    if (!url.pathname.endsWith('/download-worker/file')) {
        return;
    }
    const entry = waiting.get(url.searchParams.get('id'));
    if (!entry) {
        event.respondWith(new Response('', {status : 404}));
        return;
    }
    waiting.delete(url.searchParams.get('id'));
    event.respondWith(new Response(entry.stream, {
        headers : {
            'content-type' : 'application/octet-stream',
            'content-disposition' : `attachment; filename*=UTF-8''${encodeURIComponent(entry.name)}`
        }
    }));
});
