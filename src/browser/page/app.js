// A browser as Velmora's display: the page reports its canvas, decodes the stream with WebCodecs and sends
// pointer events back as touches. It speaks JSON text over the WebSocket; frames come as binary messages.
'use strict';

const canvas = document.getElementById('screen');
const note = document.getElementById('note');
const context = canvas.getContext('2d');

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

const NAL_IDR = 5;
const NAL_SPS = 7;

// The units of an Annex-B access unit, without their start codes.
function nalUnits(bytes) {
  const starts = [];
  for (let i = 0; i + 2 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
      starts.push(i + 3);
      i += 2;
    }
  }
  return starts.map((s, n) => bytes.subarray(s, n + 1 < starts.length ? starts[n + 1] - 3 : bytes.length));
}

// "avc1.PPCCLL" from the sequence parameter set: profile, constraints, level.
function codecOf(sps) {
  const hex = (v) => v.toString(16).padStart(2, '0');
  return 'avc1.' + hex(sps[1]) + hex(sps[2]) + hex(sps[3]);
}

class Stream {
  constructor(send) {
    this.send = send;
    this.decoder = null;
    this.codec = null;
    this.pending = 0;
    this.timestamp = 0;
    this.shown = 0;
  }

  reset() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    this.codec = null;
    this.pending = 0;
  }

  // Every frame is acknowledged once: decoded, or given up on; Velmora sends no more than two ahead.
  ack(count = 1) {
    for (let i = 0; i < count; i++) this.send({ type: 'ack' });
  }

  makeDecoder() {
    this.decoder = new VideoDecoder({
      output: (frame) => {
        context.drawImage(frame, 0, 0, canvas.width, canvas.height);
        frame.close();
        this.shown++;
        document.body.dataset.frames = String(this.shown);
        if (this.pending > 0) this.pending--;
        this.ack();
      },
      error: () => {
        // The chain is broken: what was queued is lost, and the next keyframe starts again.
        const lost = this.pending;
        this.reset();
        this.ack(lost);
      },
    });
  }

  frame(bytes) {
    const units = nalUnits(bytes);
    const key = units.some((u) => (u[0] & 0x1f) === NAL_IDR);
    const sps = units.find((u) => (u[0] & 0x1f) === NAL_SPS);
    if (key && sps && codecOf(sps) !== this.codec) {
      if (!this.decoder || this.decoder.state === 'closed') this.makeDecoder();
      this.codec = codecOf(sps);
      this.decoder.configure({ codec: this.codec, optimizeForLatency: true });
    }
    if (!this.codec) {
      this.ack();
      return;
    }
    this.pending++;
    this.decoder.decode(
      new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: this.timestamp++ * 16667, data: bytes }));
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

  const fit = () => {
    size = deviceSize();
    canvas.width = size.width;
    canvas.height = size.height;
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
      else stream.frame(new Uint8Array(event.data));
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

if (!window.isSecureContext) {
  show('This page works only over a secure connection (HTTPS).', 'insecure');
} else if (typeof VideoDecoder === 'undefined') {
  show('This browser cannot decode video here: it has no WebCodecs VideoDecoder.', 'unsupported');
} else {
  start();
}
