// bxhost's live view: applies the server's snapshots and events to a tile per reader, fetches
// each reader's latest image when it changes (never more than one request at a time per
// reader, so a slow browser skips images instead of queueing them), and sends Start and Stop.
'use strict';

(() => {
  const kTileEvents = 8;
  const kLogEvents = 100;
  const kRateWindowMs = 5000;
  const tiles = new Map(); // reader number -> tile state

  const byId = (id) => document.getElementById(id);

  // The address bxhost printed carries this run's token; the server has traded it for a cookie
  // with this page, so it leaves the address bar (and the history, and anything copied from it).
  if (new URLSearchParams(window.location.search).has('token')) {
    window.history.replaceState(null, '', window.location.pathname);
  }

  function describe(e) {
    switch (e.event) {
      case 'image':
        return `image ${e.width}x${e.height} ${e.horizontalDpi}x${e.verticalDpi} dpi`;
      case 'capture-started':
      case 'capture-stopped':
        return `${e.event} ${e.resultName} (${e.result})`;
      case 'event':
        return `event ${e.code}`;
      default:
        return e.event;
    }
  }

  function eventLine(e, withReader) {
    const li = document.createElement('li');
    const time = document.createElement('span');
    time.className = 'time';
    time.textContent = Number(e.time).toFixed(3);
    li.append(time, (withReader ? `${e.reader}  ` : '') + describe(e));
    return li;
  }

  function prependBounded(list, item, limit) {
    list.prepend(item);
    while (list.children.length > limit) list.lastElementChild.remove();
  }

  function showResult(t, action, r) {
    t.result.textContent = `${action}: ${r}`;
  }

  async function control(t, action) {
    t.result.className = 'result';
    showResult(t, action, '…');
    try {
      // Queued at once (202): the call's result comes as its capture-started or
      // capture-stopped event, which shows it here.
      const res = await fetch(`readers/${t.id}/${action}`, { method: 'POST' });
      if (res.status === 202) {
        if (t.result.textContent === `${action}: …`) showResult(t, action, 'under way…');
      } else {
        showResult(t, action, `HTTP ${res.status} ${(await res.text()).trim()}`);
        t.result.classList.add('bad');
      }
    } catch (err) {
      showResult(t, action, String(err && err.message ? err.message : err));
      t.result.classList.add('bad');
    }
  }

  function fileName(t) {
    return `${t.name.replace(/[^A-Za-z0-9._-]/g, '_')}-${String(t.shown).padStart(4, '0')}.png`;
  }

  function save(t) {
    if (!t.url) return;
    const a = document.createElement('a');
    a.href = t.url;
    a.download = fileName(t);
    document.body.append(a);
    a.click();
    a.remove();
  }

  function dropTile(id) {
    const t = tiles.get(id);
    if (!t) return;
    t.node.remove();
    if (t.url) URL.revokeObjectURL(t.url);
    tiles.delete(id);
  }

  function makeTile(id, name) {
    dropTile(id); // another reader under this number: a new bxhost behind the same page
    const node = byId('tile-template').content.firstElementChild.cloneNode(true);
    const t = {
      id, name, node,
      img: node.querySelector('img'),
      size: node.querySelector('.size'),
      rate: node.querySelector('.rate'),
      result: node.querySelector('.result'),
      events: node.querySelector('.events'),
      saveButton: node.querySelector('.save'),
      attached: false, capturing: false, fingerDown: false,
      wanted: 0, shown: 0, loading: false, url: null, imageTimes: [],
    };
    node.dataset.id = id;
    node.querySelector('.name').textContent = name;
    node.querySelector('.start').addEventListener('click', () => control(t, 'start'));
    node.querySelector('.stop').addEventListener('click', () => control(t, 'stop'));
    t.saveButton.addEventListener('click', () => save(t));
    tiles.set(id, t);
    const list = byId('tiles');
    const after = [...tiles.keys()].filter((k) => k > id).sort((a, b) => a - b)[0];
    list.insertBefore(node, after !== undefined ? tiles.get(after).node : null);
    byId('empty').hidden = true;
    return t;
  }

  function tileFor(id, name) {
    const t = tiles.get(id);
    return t && t.name === name ? t : makeTile(id, name);
  }

  function render(t) {
    const state = !t.attached ? 'unplugged' : t.capturing ? 'capturing' : 'idle';
    t.node.dataset.state = state;
    t.node.querySelector('.state').textContent = state;
    t.node.classList.toggle('unplugged', !t.attached);
    t.node.classList.toggle('capturing', t.attached && t.capturing);
    t.node.classList.toggle('finger-down', t.attached && t.fingerDown);
  }

  function showFrame(t, url, number, width, height, hdpi, vdpi) {
    const old = t.url;
    t.url = url;
    t.shown = number;
    t.img.dataset.frame = String(number);
    // Its true shape: pixels are not square when the two resolutions differ.
    if (hdpi > 0 && vdpi > 0) t.img.style.aspectRatio = `${width / hdpi} / ${height / vdpi}`;
    t.img.src = url;
    if (old) URL.revokeObjectURL(old);
    let text = `${width} × ${height} px`;
    if (hdpi > 0 && vdpi > 0) {
      const mm = (px, dpi) => ((px / dpi) * 25.4).toFixed(1);
      text += hdpi === vdpi ? `, ${hdpi} dpi` : `, ${hdpi} × ${vdpi} dpi`;
      text += `, ${mm(width, hdpi)} × ${mm(height, vdpi)} mm`;
    }
    t.size.textContent = text;
    t.saveButton.disabled = false;
  }

  async function load(t) {
    if (t.loading || t.wanted <= t.shown) return;
    t.loading = true;
    const asked = t.wanted;
    try {
      const res = await fetch(`readers/${t.id}/image.png?seq=${asked}`, { cache: 'no-store' });
      if (res.ok) {
        const number = Number(res.headers.get('X-Frame')) || asked;
        const [hdpi, vdpi] = (res.headers.get('X-Resolution') || '0 0').split(' ').map(Number);
        const [width, height] = (res.headers.get('X-Size') || '0 0').split(' ').map(Number);
        const blob = await res.blob();
        if (tiles.get(t.id) === t) {
          showFrame(t, URL.createObjectURL(blob), number, width, height, hdpi, vdpi);
        }
      } else {
        t.wanted = t.shown; // gone (the reader's image is no longer there): wait for a new one
      }
    } catch (err) {
      t.wanted = t.shown;
    }
    t.loading = false;
    load(t); // a newer image may have come meanwhile
  }

  function applyEvent(e) {
    const t = tileFor(e.id, e.reader);
    prependBounded(t.events, eventLine(e, false), kTileEvents);
    prependBounded(byId('log'), eventLine(e, true), kLogEvents);
    switch (e.event) {
      case 'plugged':
        t.attached = true;
        break;
      case 'unplugged':
        t.attached = false;
        t.capturing = false;
        t.fingerDown = false;
        break;
      case 'finger-down':
        t.fingerDown = true;
        break;
      case 'finger-up':
        t.fingerDown = false;
        break;
      case 'image':
        t.imageTimes.push(performance.now());
        if (e.hasImage) {
          t.wanted = Math.max(t.wanted, e.frame);
          t.node.dataset.announced = String(t.wanted);
          load(t);
        }
        break;
      case 'capture-started':
        if (e.result === 0 || e.result === -11) t.capturing = true;
        t.result.className = e.result < 0 ? 'result bad' : 'result';
        showResult(t, 'start', `${e.resultName} (${e.result})`);
        break;
      case 'capture-stopped':
        if (e.result === 0 || e.result === -12 || e.result === -4) {
          t.capturing = false;
          t.fingerDown = false;
        }
        t.result.className = e.result < 0 ? 'result bad' : 'result';
        showResult(t, 'stop', `${e.resultName} (${e.result})`);
        break;
      default:
        break;
    }
    render(t);
  }

  function applySnapshot(s) {
    const failure = byId('failure');
    failure.hidden = !s.error;
    failure.textContent = s.error ? `The plug-in is not running: ${s.error}` : '';
    const lost = byId('lost');
    lost.hidden = !(s.lost > 0);
    lost.textContent = s.lost > 0 ? `${s.lost} events not shown: bxhost fell behind the readers` : '';
    const seen = new Set();
    for (const r of s.readers) {
      const t = tileFor(r.id, r.reader);
      seen.add(r.id);
      t.attached = r.attached;
      t.capturing = r.capturing;
      t.fingerDown = r.fingerDown;
      t.events.replaceChildren(...r.events.slice(-kTileEvents).reverse().map((e) => eventLine(e, false)));
      if (r.frame) {
        t.wanted = Math.max(t.wanted, r.frame.number);
        t.node.dataset.announced = String(t.wanted);
        load(t);
      }
      render(t);
    }
    for (const id of [...tiles.keys()]) {
      if (!seen.has(id)) dropTile(id);
    }
    byId('empty').hidden = tiles.size > 0;
    byId('log').replaceChildren(...s.log.slice(-kLogEvents).reverse().map((e) => eventLine(e, true)));
  }

  function updateRates() {
    const now = performance.now();
    for (const t of tiles.values()) {
      while (t.imageTimes.length > 0 && now - t.imageTimes[0] > kRateWindowMs) t.imageTimes.shift();
      t.rate.textContent = `${(t.imageTimes.length / (kRateWindowMs / 1000)).toFixed(1)} images/s`;
    }
  }

  function connect() {
    const connection = byId('connection');
    const source = new EventSource('events');
    source.onopen = () => {
      connection.textContent = 'live';
      connection.classList.remove('lost');
    };
    source.onerror = () => {
      connection.textContent = 'connection lost, reconnecting…';
      connection.classList.add('lost');
    };
    source.onmessage = (message) => {
      const data = JSON.parse(message.data);
      if (data.type === 'snapshot') applySnapshot(data);
      else if (data.type === 'event') applyEvent(data.event);
    };
  }

  connect();
  updateRates();
  setInterval(updateRates, 1000);
})();
