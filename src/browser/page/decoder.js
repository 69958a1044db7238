// The page's decoder, off the main thread: Annex-B access units in, pictures on the OffscreenCanvas the page
// handed over. Tells the page to acknowledge each frame once (decoded or given up on) and when one came out.
'use strict';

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

let canvas = null;
let context = null;
let decoder = null;
let codec = null;
let pending = 0;
let timestamp = 0;
let shown = 0;
let probe = null;

// The mean colour of the probed rectangle, "#rrggbb".
function probed(picture) {
  const { x, y, width, height } = probe.rect;
  probe.context.drawImage(picture, x, y, width, height, 0, 0, width, height);
  const pixels = probe.context.getImageData(0, 0, width, height).data;
  const mean = [0, 1, 2].map((c) => {
    let sum = 0;
    for (let i = c; i < pixels.length; i += 4) sum += pixels[i];
    return Math.round(sum / (pixels.length / 4));
  });
  return '#' + mean.map((v) => v.toString(16).padStart(2, '0')).join('');
}

const ack = (count = 1) => {
  if (count > 0) postMessage({ type: 'ack', count });
};

function reset() {
  if (decoder && decoder.state !== 'closed') decoder.close();
  decoder = null;
  codec = null;
  pending = 0;
}

function makeDecoder() {
  decoder = new VideoDecoder({
    output: (picture) => {
      context.drawImage(picture, 0, 0, canvas.width, canvas.height);
      const at = performance.timeOrigin + performance.now();
      const colour = probe ? probed(picture) : undefined;
      picture.close();
      shown++;
      if (pending > 0) pending--;
      ack();
      postMessage({ type: 'shown', shown, at, colour });
    },
    error: () => {
      // The chain is broken: what was queued is lost, and the next keyframe starts again.
      const lost = pending;
      reset();
      ack(lost);
    },
  });
}

// Velmora sends no more than two frames ahead of the acknowledgements and starts each chain with a keyframe
// carrying its parameter sets; until one comes, frames are acknowledged unseen.
function frame(bytes) {
  const units = nalUnits(bytes);
  const key = units.some((u) => (u[0] & 0x1f) === NAL_IDR);
  const sps = units.find((u) => (u[0] & 0x1f) === NAL_SPS);
  if (key && sps && codecOf(sps) !== codec) {
    if (!decoder || decoder.state === 'closed') makeDecoder();
    codec = codecOf(sps);
    decoder.configure({ codec, optimizeForLatency: true });
  }
  if (!codec) {
    ack();
    return;
  }
  pending++;
  decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: timestamp++ * 16667, data: bytes }));
}

onmessage = ({ data: message }) => {
  switch (message.type) {
    case 'canvas':
      canvas = message.canvas;
      context = canvas.getContext('2d');
      break;
    case 'size':
      canvas.width = message.width;
      canvas.height = message.height;
      break;
    case 'frame':
      frame(new Uint8Array(message.data));
      break;
    case 'probe':
      probe = { rect: message.rect, context: new OffscreenCanvas(message.rect.width, message.rect.height).getContext('2d') };
      break;
    case 'reset':
      reset();
      break;
  }
};
