"""Networks of the published sizes, with random weights, for the realistic-size benchmark.

Each class takes exactly the inputs the engine feeds and returns what it reads back:
- ContentEncoder: 16 kHz audio {1, T} -> features {1, F, 768}, F = T / 320 (50 frames per second).
- Synthesizer: phone {1, g, 768}, phone_lengths {1}, pitch {1, g} int64, pitchf {1, g}, ds {1} int64,
  rnd {1, 192, g} -> audio {1, 1, 400 g} at 40 kHz.
- PitchModel: log-mel {1, 128, T} (T a multiple of 32) -> salience {1, T, 360}.
Only the sizes and the kinds of layer follow the published networks; the weights are random.
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F


# ---------------------------------------------------------------- content encoder (768 wide, 12 layers)
class FeatureExtractor(nn.Module):
    def __init__(self):
        super().__init__()
        kernels = (10, 3, 3, 3, 3, 2, 2)
        strides = (5, 2, 2, 2, 2, 2, 2)
        layers = []
        for i, (k, s) in enumerate(zip(kernels, strides)):
            layers.append(nn.Conv1d(1 if i == 0 else 512, 512, k, stride=s, bias=False))
        self.convs = nn.ModuleList(layers)
        self.norm0 = nn.GroupNorm(512, 512)

    def forward(self, x):
        x = x.unsqueeze(1)
        for i, conv in enumerate(self.convs):
            x = conv(x)
            if i == 0:
                x = self.norm0(x)
            x = F.gelu(x)
        return x


class SelfAttention(nn.Module):
    def __init__(self, width, heads):
        super().__init__()
        self.heads = heads
        self.qkv = nn.Linear(width, 3 * width)
        self.out = nn.Linear(width, width)

    def forward(self, x):
        b, t, c = x.shape
        q, k, v = self.qkv(x).view(b, t, 3, self.heads, c // self.heads).permute(2, 0, 3, 1, 4)
        p = torch.softmax(torch.matmul(q, k.transpose(-2, -1)) / math.sqrt(c // self.heads), dim=-1)
        return self.out(torch.matmul(p, v).transpose(1, 2).reshape(b, t, c))


class EncoderLayer(nn.Module):
    """Post-norm transformer layer, as the 12-layer base family uses."""

    def __init__(self, width, heads, ffn):
        super().__init__()
        self.attn = SelfAttention(width, heads)
        self.norm1 = nn.LayerNorm(width)
        self.ff1 = nn.Linear(width, ffn)
        self.ff2 = nn.Linear(ffn, width)
        self.norm2 = nn.LayerNorm(width)

    def forward(self, x):
        x = self.norm1(x + self.attn(x))
        return self.norm2(x + self.ff2(F.gelu(self.ff1(x))))


class ContentEncoder(nn.Module):
    def __init__(self, width=768, layers=12, heads=12, ffn=3072):
        super().__init__()
        self.extractor = FeatureExtractor()
        self.projNorm = nn.LayerNorm(512)
        self.proj = nn.Linear(512, width)
        self.posConv = nn.utils.weight_norm(nn.Conv1d(width, width, 128, padding=64, groups=16), dim=2)
        self.norm = nn.LayerNorm(width)
        self.layers = nn.ModuleList(EncoderLayer(width, heads, ffn) for _ in range(layers))

    def forward(self, source):
        x = self.extractor(source).transpose(1, 2)
        x = self.proj(self.projNorm(x))
        pos = self.posConv(x.transpose(1, 2))[:, :, :-1]
        x = self.norm(x + F.gelu(pos).transpose(1, 2))
        for layer in self.layers:
            x = layer(x)
        return x


# ---------------------------------------------------------------- synthesizer (40 kHz, 768-wide phone)
class RelativeAttention(nn.Module):
    def __init__(self, channels, heads, window=10):
        super().__init__()
        self.heads, self.window = heads, window
        self.k = channels // heads
        self.q = nn.Conv1d(channels, channels, 1)
        self.kk = nn.Conv1d(channels, channels, 1)
        self.v = nn.Conv1d(channels, channels, 1)
        self.o = nn.Conv1d(channels, channels, 1)
        self.relK = nn.Parameter(torch.randn(1, 2 * window + 1, self.k) * self.k**-0.5)
        self.relV = nn.Parameter(torch.randn(1, 2 * window + 1, self.k) * self.k**-0.5)

    def relEmbeddings(self, table, length):
        pad = max(length - (self.window + 1), 0)
        start = max((self.window + 1) - length, 0)
        table = F.pad(table, (0, 0, pad, pad))
        return table[:, start:start + 2 * length - 1]

    @staticmethod
    def relToAbs(x):
        b, h, l, _ = x.shape
        x = F.pad(x, (0, 1))
        x = x.reshape(b, h, l * 2 * l)
        x = F.pad(x, (0, l - 1))
        return x.reshape(b, h, l + 1, 2 * l - 1)[:, :, :l, l - 1:]

    @staticmethod
    def absToRel(x):
        b, h, l, _ = x.shape
        x = F.pad(x, (0, l - 1))
        x = x.reshape(b, h, l * l + l * (l - 1))
        x = F.pad(x, (l, 0))
        return x.reshape(b, h, l, 2 * l)[:, :, :, 1:]

    def forward(self, x, mask):
        b, c, t = x.shape
        q = self.q(x).view(b, self.heads, self.k, t).transpose(2, 3)
        k = self.kk(x).view(b, self.heads, self.k, t).transpose(2, 3)
        v = self.v(x).view(b, self.heads, self.k, t).transpose(2, 3)
        scores = torch.matmul(q / math.sqrt(self.k), k.transpose(-2, -1))
        relLogits = torch.matmul(q / math.sqrt(self.k), self.relEmbeddings(self.relK, t).unsqueeze(0).transpose(-2, -1))
        scores = scores + self.relToAbs(relLogits)
        scores = scores.masked_fill(mask == 0, -1e4)
        p = torch.softmax(scores, dim=-1)
        out = torch.matmul(p, v) + torch.matmul(self.absToRel(p), self.relEmbeddings(self.relV, t).unsqueeze(0))
        return self.o(out.transpose(2, 3).reshape(b, c, t))


class TextEncoder(nn.Module):
    def __init__(self, phoneDim=768, hidden=192, filt=768, heads=2, layers=6, kernel=3):
        super().__init__()
        self.hidden = hidden
        self.emb_phone = nn.Linear(phoneDim, hidden)
        self.emb_pitch = nn.Embedding(256, hidden)
        self.attn = nn.ModuleList(RelativeAttention(hidden, heads) for _ in range(layers))
        self.norm1 = nn.ModuleList(nn.LayerNorm(hidden) for _ in range(layers))
        self.ffn1 = nn.ModuleList(nn.Conv1d(hidden, filt, kernel, padding=kernel // 2) for _ in range(layers))
        self.ffn2 = nn.ModuleList(nn.Conv1d(filt, hidden, kernel, padding=kernel // 2) for _ in range(layers))
        self.norm2 = nn.ModuleList(nn.LayerNorm(hidden) for _ in range(layers))
        self.proj = nn.Conv1d(hidden, hidden * 2, 1)

    def forward(self, phone, pitch, mask):
        x = (self.emb_phone(phone) + self.emb_pitch(pitch)) * math.sqrt(self.hidden)
        x = F.leaky_relu(x, 0.1).transpose(1, 2) * mask
        attnMask = mask.unsqueeze(2) * mask.unsqueeze(-1)
        for a, n1, f1, f2, n2 in zip(self.attn, self.norm1, self.ffn1, self.ffn2, self.norm2):
            x = n1((x + a(x, attnMask)).transpose(1, 2)).transpose(1, 2)
            y = f2(torch.relu(f1(x * mask)) * mask) * mask
            x = n2((x + y).transpose(1, 2)).transpose(1, 2)
        stats = self.proj(x * mask) * mask
        return stats[:, : self.hidden], stats[:, self.hidden:]


class WaveNet(nn.Module):
    def __init__(self, hidden, kernel, layers, gin):
        super().__init__()
        self.hidden = hidden
        self.cond = nn.Conv1d(gin, 2 * hidden * layers, 1)
        self.ins = nn.ModuleList(nn.Conv1d(hidden, 2 * hidden, kernel, padding=kernel // 2) for _ in range(layers))
        self.res = nn.ModuleList(nn.Conv1d(hidden, 2 * hidden if i < layers - 1 else hidden, 1) for i in range(layers))

    def forward(self, x, mask, g):
        out = torch.zeros_like(x)
        gc = self.cond(g)
        for i, (conv, res) in enumerate(zip(self.ins, self.res)):
            h = conv(x) + gc[:, i * 2 * self.hidden:(i + 1) * 2 * self.hidden]
            acts = torch.tanh(h[:, : self.hidden]) * torch.sigmoid(h[:, self.hidden:])
            r = res(acts)
            if i < len(self.ins) - 1:
                x = (x + r[:, : self.hidden]) * mask
                out = out + r[:, self.hidden:]
            else:
                out = out + r
        return out * mask


class Coupling(nn.Module):
    def __init__(self, channels=192, hidden=192, kernel=5, layers=3, gin=256):
        super().__init__()
        self.half = channels // 2
        self.pre = nn.Conv1d(self.half, hidden, 1)
        self.wn = WaveNet(hidden, kernel, layers, gin)
        self.post = nn.Conv1d(hidden, self.half, 1)

    def reverse(self, x, mask, g):
        x0, x1 = x[:, : self.half], x[:, self.half:]
        m = self.post(self.wn(self.pre(x0) * mask, mask, g)) * mask
        return torch.cat([x0, (x1 - m) * mask], 1)


class ResBlock(nn.Module):
    def __init__(self, channels, kernel, dilations=(1, 3, 5)):
        super().__init__()
        self.c1 = nn.ModuleList(nn.Conv1d(channels, channels, kernel, dilation=d, padding=d * (kernel - 1) // 2) for d in dilations)
        self.c2 = nn.ModuleList(nn.Conv1d(channels, channels, kernel, padding=(kernel - 1) // 2) for _ in dilations)

    def forward(self, x):
        for a, b in zip(self.c1, self.c2):
            x = x + b(F.leaky_relu(a(F.leaky_relu(x, 0.1)), 0.1))
        return x


class SourceModule(nn.Module):
    """Harmonic source of the neural source-filter decoder: a sine at F0, noise when unvoiced."""

    def __init__(self, rate, upsample):
        super().__init__()
        self.rate, self.upsample = rate, upsample
        self.linear = nn.Linear(1, 1)

    def forward(self, f0):
        f0 = F.interpolate(f0.unsqueeze(1), scale_factor=float(self.upsample), mode="nearest").transpose(1, 2)
        phase = torch.cumsum(f0 / self.rate, dim=1) * 2 * math.pi
        voiced = (f0 > 0).float()
        sine = torch.sin(phase) * 0.1 * voiced + (1 - voiced) * 0.003 * torch.randn_like(f0)
        return torch.tanh(self.linear(sine)).transpose(1, 2)


class Decoder(nn.Module):
    def __init__(self, inCh=192, initial=512, rates=(10, 10, 2, 2), kernels=(16, 16, 4, 4),
                 resKernels=(3, 7, 11), gin=256, rate=40000):
        super().__init__()
        self.source = SourceModule(rate, math.prod(rates))
        self.pre = nn.Conv1d(inCh, initial, 7, padding=3)
        self.cond = nn.Conv1d(gin, initial, 1)
        self.ups, self.noise, self.blocks = nn.ModuleList(), nn.ModuleList(), nn.ModuleList()
        ch = initial
        for i, (u, k) in enumerate(zip(rates, kernels)):
            nxt = initial // 2 ** (i + 1)
            self.ups.append(nn.ConvTranspose1d(ch, nxt, k, u, padding=(k - u) // 2))
            rest = math.prod(rates[i + 1:])
            self.noise.append(nn.Conv1d(1, nxt, rest * 2, stride=rest, padding=rest // 2) if rest > 1 else nn.Conv1d(1, nxt, 1))
            for rk in resKernels:
                self.blocks.append(ResBlock(nxt, rk))
            ch = nxt
        self.post = nn.Conv1d(ch, 1, 7, padding=3, bias=False)
        self.kinds = len(resKernels)

    def forward(self, x, f0, g):
        har = self.source(f0)
        x = self.pre(x) + self.cond(g)
        for i, (up, nz) in enumerate(zip(self.ups, self.noise)):
            x = up(F.leaky_relu(x, 0.1))
            x = x + nz(har)[:, :, : x.shape[2]]
            acc = 0
            for j in range(self.kinds):
                acc = acc + self.blocks[i * self.kinds + j](x)
            x = acc / self.kinds
        return torch.tanh(self.post(F.leaky_relu(x)))


class Synthesizer(nn.Module):
    def __init__(self, speakers=109):
        super().__init__()
        self.enc_p = TextEncoder()
        self.flows = nn.ModuleList(Coupling() for _ in range(4))
        self.emb_g = nn.Embedding(speakers, 256)
        self.dec = Decoder()

    def forward(self, phone, phone_lengths, pitch, pitchf, ds, rnd):
        t = phone.shape[1]
        mask = (torch.arange(t).unsqueeze(0) < phone_lengths.unsqueeze(1)).float().unsqueeze(1)
        g = self.emb_g(ds).unsqueeze(-1)
        m, logs = self.enc_p(phone, pitch, mask)
        z = (m + torch.exp(logs) * rnd * 0.66666) * mask
        for flow in reversed(self.flows):
            z = torch.flip(z, [1])
            z = flow.reverse(z, mask, g)
        return self.dec(z * mask, pitchf, g)


# ---------------------------------------------------------------- pitch model (mel-input U-Net + BiGRU)
class ConvBlock(nn.Module):
    def __init__(self, cin, cout):
        super().__init__()
        self.a = nn.Sequential(nn.Conv2d(cin, cout, 3, padding=1, bias=False), nn.BatchNorm2d(cout), nn.ReLU(),
                               nn.Conv2d(cout, cout, 3, padding=1, bias=False), nn.BatchNorm2d(cout), nn.ReLU())
        self.short = nn.Conv2d(cin, cout, 1) if cin != cout else nn.Identity()

    def forward(self, x):
        return self.a(x) + self.short(x)


class PitchModel(nn.Module):
    def __init__(self, stages=5, blocks=4, base=16):
        super().__init__()
        self.bn = nn.BatchNorm2d(1)
        chans = [base * 2**i for i in range(stages + 1)]
        self.down = nn.ModuleList()
        cin = 1
        for i in range(stages):
            self.down.append(nn.Sequential(*[ConvBlock(cin if j == 0 else chans[i], chans[i]) for j in range(blocks)]))
            cin = chans[i]
        self.middle = nn.Sequential(*[ConvBlock(chans[stages - 1] if j == 0 else chans[stages], chans[stages]) for j in range(4)])
        self.up, self.upBlocks = nn.ModuleList(), nn.ModuleList()
        cur = chans[stages]
        for i in reversed(range(stages)):
            self.up.append(nn.ConvTranspose2d(cur, chans[i], 3, stride=2, padding=1, output_padding=1, bias=False))
            self.upBlocks.append(nn.Sequential(*[ConvBlock(chans[i] * 2 if j == 0 else chans[i], chans[i]) for j in range(blocks)]))
            cur = chans[i]
        self.cnn = nn.Conv2d(base, 3, 3, padding=1)
        self.gru = nn.GRU(3 * 128, 256, batch_first=True, bidirectional=True)
        self.fc = nn.Linear(512, 360)

    def forward(self, mel):
        x = self.bn(mel.transpose(-1, -2).unsqueeze(1))
        skips = []
        for d in self.down:
            x = d(x)
            skips.append(x)
            x = F.avg_pool2d(x, 2)
        x = self.middle(x)
        for up, blk in zip(self.up, self.upBlocks):
            x = up(x)
            x = blk(torch.cat([x, skips.pop()], 1))
        x = self.cnn(x).transpose(1, 2).flatten(-2)
        x, _ = self.gru(x)
        return torch.sigmoid(self.fc(x))
