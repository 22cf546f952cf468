// Page client: applies the native side's edits to the document and sends the
// page's events back. Handlers, bubbling and propagation are decided natively;
// the page only forwards each event once, with the listening elements from the
// target upwards, and applies the prevent-default rules declared at render.
(function () {
  'use strict';
  const src = new URL(document.currentScript.src);
  const token = src.searchParams.get('t') || '';
  const nativeDrops = src.searchParams.get('nd') === '1';
  const root = document.getElementById('pv-root');

  let nodes = new Map(); // id -> DOM node
  const meta = new WeakMap(); // DOM node -> { id, events: Set, rules: [[type, key, ctrl]] }
  let ws = null;
  let batches = 0;
  // Events are numbered; each batch says up to which event the native side
  // had handled when it rendered. A property the page changed itself after
  // that (typing, clicking a checkbox) is not overwritten by the older render;
  // the render that follows the page's own event brings the settled value.
  let seq = 0;
  let ack = 0;
  const lastOwnChange = new WeakMap(); // element -> seq of its latest input/change event

  function reset() {
    root.textContent = '';
    nodes = new Map();
    nodes.set(1, root);
    meta.set(root, { id: 1, events: new Set(), rules: [] });
  }

  function forget(n) {
    const m = meta.get(n);
    if (m) nodes.delete(m.id);
    for (let c = n.firstChild; c; c = c.nextSibling) forget(c);
  }

  function setProp(n, name, value) {
    if ((lastOwnChange.get(n) || 0) > ack) return;
    if (name === 'value') {
      if (n.value !== value) n.value = value;
    } else {
      n[name] = value;
    }
  }

  function apply(batch) {
    const created = [];
    for (const e of batch) {
      const op = e[0];
      if (op === 'k') { ack = e[1]; continue; }
      if (op === 'Z') { reset(); continue; }
      if (op === 'e') {
        // Scripts come from native code only; their result and errors are ignored.
        try { (new Function(e[1]))(); } catch (err) { /* ignored */ }
        continue;
      }
      if (op === 'c' || op === 't') {
        const n = op === 'c' ? document.createElement(e[2]) : document.createTextNode(e[2]);
        nodes.set(e[1], n);
        meta.set(n, { id: e[1], events: new Set(), rules: [] });
        if (op === 'c') created.push(n);
        continue;
      }
      const n = nodes.get(e[1]);
      if (!n) continue; // an edit for a node this page never had (before a reset)
      switch (op) {
        case 'a': n.setAttribute(e[2], e[3]); break;
        case 'r': n.removeAttribute(e[2]); break;
        case 'p': setProp(n, e[2], e[3]); break;
        case 's': n.data = e[2]; break;
        case 'h':
          for (let c = n.firstChild; c; c = c.nextSibling) forget(c);
          n.innerHTML = e[2];
          break;
        case 'i': {
          const child = nodes.get(e[2]);
          if (!child) break;
          const before = e[3] ? nodes.get(e[3]) || null : null;
          n.insertBefore(child, before);
          break;
        }
        case 'x': n.remove(); forget(n); break;
        case 'R': {
          const nw = nodes.get(e[2]);
          if (nw) n.replaceWith(nw);
          forget(n);
          break;
        }
        case 'l': {
          const m = meta.get(n);
          m.events = new Set(e[2]);
          m.rules = e[3];
          break;
        }
      }
    }
    batches++;
    document.documentElement.dataset.pvBatches = String(batches);
    for (const n of created) {
      const m = meta.get(n);
      if (m && m.events.has('mounted') && n.isConnected && nodes.get(m.id) === n) {
        send({ t: 'ev', type: 'mounted', path: [m.id] });
      }
    }
  }

  function send(msg) {
    if (!ws || ws.readyState !== WebSocket.OPEN) return 0;
    msg.seq = ++seq;
    ws.send(JSON.stringify(msg));
    return msg.seq;
  }

  const NON_BUBBLING = new Set(['mouseleave', 'mouseenter', 'focus', 'blur']);

  function listeningPath(ev) {
    const type = ev.type;
    const path = [];
    let prevent = false;
    for (let n = ev.target; n; n = n.parentNode) {
      const m = meta.get(n);
      if (m && m.events.has(type)) {
        path.push(m.id);
        for (const r of m.rules) {
          if (r[0] === type && (r[1] === '' || r[1] === ev.key) && (r[2] === null || r[2] === ev.ctrlKey)) prevent = true;
        }
      }
      if (NON_BUBBLING.has(type)) break;
    }
    return { path, prevent };
  }

  function onEvent(ev) {
    const { path, prevent } = listeningPath(ev);
    if (!path.length) return;
    if (prevent || ev.type === 'drop') ev.preventDefault();
    const msg = { t: 'ev', type: ev.type, path };
    if (ev instanceof KeyboardEvent) {
      msg.key = ev.key;
      msg.repeat = ev.repeat;
    }
    if (ev instanceof KeyboardEvent || ev instanceof MouseEvent) {
      msg.ctrl = ev.ctrlKey; msg.shift = ev.shiftKey; msg.alt = ev.altKey; msg.meta = ev.metaKey;
    }
    if (ev instanceof MouseEvent) {
      msg.x = ev.clientX; msg.y = ev.clientY; msg.button = ev.button;
    }
    const t = ev.target;
    if (ev.type === 'input' || ev.type === 'change') {
      if (t && 'value' in t) msg.value = String(t.value);
      if (t && (t.type === 'checkbox' || t.type === 'radio')) msg.checked = !!t.checked;
    }
    if (ev.type === 'drop') return sendDrop(ev, msg);
    const n = send(msg);
    if (n && (ev.type === 'input' || ev.type === 'change') && t) lastOwnChange.set(t, n);
  }

  // Dropped files are uploaded over the page's own channel; the desktop shell
  // also knows their real paths from the native drop and prefers those.
  function sendDrop(ev, msg) {
    const files = ev.dataTransfer ? Array.from(ev.dataTransfer.files) : [];
    (async () => {
      msg.files = [];
      for (const f of files) {
        let upload = '';
        try {
          const r = await fetch('/upload?t=' + encodeURIComponent(token) + '&name=' + encodeURIComponent(f.name), {
            method: 'POST', body: f, headers: { 'Content-Type': 'application/octet-stream' },
          });
          if (r.ok) upload = (await r.json()).id;
          else if (!nativeDrops) console.warn('dropped file not taken:', f.name, r.status);
        } catch (err) {
          if (!nativeDrops) console.warn('dropped file not taken:', f.name);
        }
        msg.files.push({ name: f.name, upload });
      }
      send(msg);
    })();
  }

  for (const type of ['click', 'dblclick', 'mousedown', 'mouseup', 'mouseleave', 'mouseenter', 'keydown', 'keyup',
    'input', 'change', 'drop', 'dragover', 'dragenter', 'focus', 'blur']) {
    document.addEventListener(type, onEvent, true);
  }

  // Links never navigate the page; native code decides whether to open them.
  function onLink(ev) {
    const a = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
    if (!a) return;
    ev.preventDefault();
    if (ev.type === 'click' || ev.button === 1) send({ t: 'link', href: a.href });
  }
  document.addEventListener('click', onLink, false);
  document.addEventListener('auxclick', onLink, false);
  // A file dropped outside a drop zone must not replace the page.
  window.addEventListener('dragover', (ev) => ev.preventDefault());
  window.addEventListener('drop', (ev) => ev.preventDefault());

  function connect() {
    ws = new WebSocket('ws://' + location.host + '/ws?t=' + encodeURIComponent(token));
    ws.onmessage = (m) => {
      let batch;
      try { batch = JSON.parse(m.data); } catch (err) { return; }
      apply(batch);
    };
    ws.onclose = () => {
      ws = null;
      document.documentElement.dataset.pvConnected = '0';
      setTimeout(connect, 300);
    };
    ws.onopen = () => {
      ack = 0;
      document.documentElement.dataset.pvConnected = '1';
    };
  }

  reset();
  connect();
})();
