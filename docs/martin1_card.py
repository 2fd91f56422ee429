import math, struct, wave
rate = 12000
out = []
phase = 0.0
def tone(freq, ms):
    global phase
    n = ms * rate / 1000.0
    # carry fractional samples so that the line timing does not drift
    tone.acc += n
    k = int(tone.acc) - tone.done
    tone.done += k
    for _ in range(k):
        phase += 2 * math.pi * freq / rate
        out.append(0.5 * math.sin(phase))
tone.acc = 0.0
tone.done = 0
W, H = 320, 256
bars = [(255,255,255),(255,255,0),(0,255,255),(0,255,0),(255,0,255),(255,0,0),(0,0,255),(0,0,0)]
def pixel(x, y):
    if y < 128:
        return bars[x * 8 // W]
    if y < 192:
        v = x * 255 // (W - 1)
        return (v, v, v)
    return (x * 255 // (W - 1), (y - 192) * 4, 255 - x * 255 // (W - 1))
tone(0, 100)
tone(1900, 300); tone(1200, 10); tone(1900, 300); tone(1200, 30)
vis = 44
bits = [(vis >> i) & 1 for i in range(7)]
bits.append(sum(bits) % 2)
for b in bits:
    tone(1100 if b else 1300, 30)
tone(1200, 30)
scan = 146.432
for y in range(H):
    tone(1200, 4.862); tone(1500, 0.572)
    for c in (1, 2, 0):
        for x in range(W):
            tone(1500 + 800 * pixel(x, y)[c] / 255.0, scan / W)
        tone(1500, 0.572)
tone(0, 300)
with wave.open('martin1.wav', 'wb') as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
    w.writeframes(b''.join(struct.pack('<h', int(s * 32767)) for s in out))
