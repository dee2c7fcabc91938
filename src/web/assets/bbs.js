// The board's page: an 80x25 ANSI terminal connected to the board over a
// WebSocket at /ws. Binary messages carry the terminal's bytes both ways; a
// text message tells the board the terminal's size.
(function () {
  'use strict';
  const term = new Terminal({
    cols: 80,
    rows: 25,
    // Box-drawing and block characters are drawn by the terminal itself
    // (customGlyphs), so CP437 art shows whole with any monospace font.
    customGlyphs: true,
    fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace',
    fontSize: 16,
    scrollback: 500,
    theme: { background: '#000000', foreground: '#aaaaaa' },
  });
  term.open(document.getElementById('terminal'));
  // The canvas renderer draws the box and block characters (the DOM one
  // leaves them to the font).
  try {
    term.loadAddon(new CanvasAddon.CanvasAddon());
  } catch (e) {
    console.warn('canvas renderer unavailable, using the default one', e);
  }

  const status = document.getElementById('status');
  const reconnect = document.getElementById('reconnect');
  const encoder = new TextEncoder();
  let ws = null;

  // Keys sent in one fixed form whatever mode the terminal is in (Home and
  // End would follow the cursor-key mode). Page Up/Down and Delete keep
  // xterm's own ESC [ 5 ~, ESC [ 6 ~ and ESC [ 3 ~, which the board reads as
  // such: paging in the editor and the reader, deleting forward in the editor.
  const keys = {
    Home: '\x1b[H',
    End: '\x1b[F',
    Backspace: '\x08',
  };
  term.attachCustomKeyEventHandler(function (ev) {
    if (ev.type !== 'keydown' || ev.ctrlKey || ev.altKey || ev.metaKey) return true;
    const seq = keys[ev.key];
    if (seq === undefined) return true;
    send(seq);
    ev.preventDefault();
    return false;
  });

  // Download links the board shows open in a new tab when clicked.
  term.registerLinkProvider({
    provideLinks: function (y, callback) {
      const line = term.buffer.active.getLine(y - 1);
      if (!line) return callback(undefined);
      const text = line.translateToString(true);
      const links = [];
      const re = /https?:\/\/[^\s]+\/dl\/[0-9a-f]{32}/g;
      let m;
      while ((m = re.exec(text)) !== null) {
        const url = m[0];
        links.push({
          range: { start: { x: m.index + 1, y: y }, end: { x: m.index + url.length, y: y } },
          text: url,
          activate: function () { window.open(url, '_blank', 'noopener'); },
        });
      }
      callback(links);
    },
  });

  function send(text) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(encoder.encode(text));
  }
  function sendSize() {
    if (ws && ws.readyState === WebSocket.OPEN) {
      ws.send(JSON.stringify({ type: 'resize', cols: term.cols, rows: term.rows }));
    }
  }

  function connect() {
    reconnect.hidden = true;
    status.textContent = 'Connecting\u2026';
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    ws = new WebSocket(scheme + location.host + '/ws');
    ws.binaryType = 'arraybuffer';
    ws.onopen = function () {
      status.textContent = 'Connected';
      sendSize();
      term.focus();
    };
    ws.onmessage = function (ev) {
      if (ev.data instanceof ArrayBuffer) term.write(new Uint8Array(ev.data));
    };
    ws.onclose = function () {
      status.textContent = 'Disconnected';
      reconnect.hidden = false;
    };
  }

  term.onData(send);
  term.onBinary(function (data) {
    const bytes = new Uint8Array(data.length);
    for (let i = 0; i < data.length; i++) bytes[i] = data.charCodeAt(i) & 255;
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(bytes);
  });
  term.onResize(sendSize);
  reconnect.addEventListener('click', function () {
    term.reset();
    connect();
  });

  // For scripted visits (the browser test) and the curious.
  window.bbs = { term: term, connect: connect, socket: function () { return ws; } };
  connect();
})();
