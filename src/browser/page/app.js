// A browser as Velmora's display: the page reports its canvas, has the stream decoded with WebCodecs in a
// worker and sends pointer events back as touches. It speaks JSON text over the WebSocket; frames come as binary messages.
'use strict';

const canvas = document.getElementById('screen');
const note = document.getElementById('note');

function show(text, state) {
  note.textContent = text;
  note.hidden = !text;
  if (state) document.body.dataset.state = state;
}

// The secret is read once and taken out of the address, so neither history nor a reload keeps it.
function takeSecret() {
  const secret = location.hash.length > 1 ? location.hash.slice(1) : null;
  if (secret) history.replaceState(null, '', location.pathname);
  return secret;
}

function browserName() {
  const data = navigator.userAgentData;
  const brand = data && data.brands.map((b) => b.brand).find((b) => !/Not/.test(b));
  const platform = (data && data.platform) || navigator.platform || '';
  return ((brand || 'Browser') + (platform ? ' on ' + platform : '')).slice(0, 64);
}

// The canvas in device pixels, even sizes (what a 4:2:0 picture can have).
function deviceSize() {
  const ratio = window.devicePixelRatio || 1;
  const even = (v) => Math.max(2, Math.floor((v * ratio) / 2) * 2);
  return { width: even(window.innerWidth), height: even(window.innerHeight) };
}

// Decoding and drawing happen in a worker on an OffscreenCanvas, so a busy page does not hold pictures back.
class Stream {
  constructor(send) {
    this.worker = new Worker('/decoder.js');
    const offscreen = canvas.transferControlToOffscreen();
    this.worker.postMessage({ type: 'canvas', canvas: offscreen }, [offscreen]);
    this.worker.onmessage = ({ data: message }) => {
      if (message.type === 'ack') {
        for (let i = 0; i < message.count; i++) send({ type: 'ack' });
      } else if (message.type === 'shown') {
        document.body.dataset.frames = String(message.shown);
        document.dispatchEvent(new CustomEvent('velmora-shown', { detail: message }));
      }
    };
  }

  // What a picture showed at this rectangle (device pixels), told with each one shown: for measuring.
  probe(rect) {
    this.worker.postMessage({ type: 'probe', rect });
  }

  resize(size) {
    this.worker.postMessage({ type: 'size', width: size.width, height: size.height });
  }

  reset() {
    this.worker.postMessage({ type: 'reset' });
  }

  frame(buffer) {
    this.worker.postMessage({ type: 'frame', data: buffer }, [buffer]);
  }
}

function start() {
  let secret = takeSecret();
  let socket = null;
  let refused = false;
  let retryMs = 500;
  let size = deviceSize();
  const send = (message) => {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  };
  const stream = new Stream(send);
  document.addEventListener('velmora-probe', (event) => stream.probe(event.detail));

  const fit = () => {
    size = deviceSize();
    stream.resize(size);
  };
  fit();

  const onText = (message) => {
    switch (message.type) {
      case 'pair':
        if (secret) {
          send({ type: 'pair', secret });
          secret = null;
        } else {
          show('Open the pairing address Velmora printed to pair this browser.', 'unpaired');
        }
        break;
      case 'paired':
        fetch('/credential', { method: 'POST', headers: { 'X-Velmora-Ticket': message.ticket } });
        show('', 'paired');
        break;
      case 'waiting':
        show('A tablet has the display; this page takes over when it is free.', 'waiting');
        break;
      case 'welcome':
        show('', 'streaming');
        retryMs = 500;
        break;
      case 'refused':
        refused = true;
        show('Velmora refused this browser: ' + message.reason, 'refused');
        break;
      case 'ping':
        send({ type: 'pong' });
        break;
      case 'presence':
        document.title = 'Velmora: ' + message.name;
        break;
    }
  };

  const connect = () => {
    socket = new WebSocket('wss://' + location.host + '/link');
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => send({ type: 'hello', name: browserName(), width: size.width, height: size.height });
    socket.onmessage = (event) => {
      if (typeof event.data === 'string') onText(JSON.parse(event.data));
      else stream.frame(event.data);
    };
    socket.onclose = () => {
      stream.reset();
      if (refused) return;
      show('Connection to Velmora lost; trying again.', 'reconnecting');
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, 5000);
    };
  };

  let resizeTimer = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      const before = size;
      fit();
      if (before.width !== size.width || before.height !== size.height)
        send({ type: 'screen', width: size.width, height: size.height });
    }, 100);
  });

  // Pointer events as the link's touches: a press and a move are moves, a release where it pressed a click.
  let down = null;
  const touch = (kind, event) => {
    const rect = canvas.getBoundingClientRect();
    send({ type: 'touch', kind, x: (event.clientX - rect.left) / rect.width, y: (event.clientY - rect.top) / rect.height });
  };
  canvas.addEventListener('pointerdown', (event) => {
    canvas.setPointerCapture(event.pointerId);
    down = { x: event.clientX, y: event.clientY };
    touch(0, event);
  });
  canvas.addEventListener('pointermove', (event) => {
    if (down) touch(1, event);
  });
  canvas.addEventListener('pointerup', (event) => {
    if (!down) return;
    const moved = Math.hypot(event.clientX - down.x, event.clientY - down.y);
    down = null;
    touch(moved < 8 ? 2 : 1, event);
  });
  canvas.addEventListener('pointercancel', () => {
    down = null;
  });

  connect();
}

const WORKING_BROWSERS = 'Chrome or Edge 94 or later, Safari 16.4 or later, or Firefox 130 or later';

if (!window.isSecureContext) {
  show('This page works only over a secure connection (HTTPS), in ' + WORKING_BROWSERS + '.', 'insecure');
} else if (typeof VideoDecoder === 'undefined' || !canvas.transferControlToOffscreen) {
  show('This browser cannot decode video here: it has no WebCodecs VideoDecoder. Use ' + WORKING_BROWSERS + '.',
    'unsupported');
} else {
  start();
}
