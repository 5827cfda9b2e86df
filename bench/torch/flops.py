"""Counts the floating-point operations of one forward pass (2 per multiply-add) by module hooks,
plus the attention products, which are not modules."""
import torch
import torch.nn as nn

import models


def count(net, inputs):
    total = [0]

    def conv(m, i, o):
        kernel = m.weight.numel() // m.out_channels if not isinstance(m, nn.ConvTranspose1d) and not isinstance(m, nn.ConvTranspose2d) else m.weight.numel() // m.in_channels
        if isinstance(m, (nn.ConvTranspose1d, nn.ConvTranspose2d)):
            total[0] += 2 * i[0].numel() * m.weight.numel() // m.in_channels
        else:
            total[0] += 2 * o.numel() * kernel

    def linear(m, i, o):
        total[0] += 2 * o.numel() * m.in_features

    def gru(m, i, o):
        steps = i[0].shape[1]
        dirs = 2 if m.bidirectional else 1
        total[0] += 2 * steps * dirs * 3 * m.hidden_size * (m.input_size + m.hidden_size)

    def mha(m, i, o):
        b, t, c = i[0].shape
        total[0] += 2 * 2 * b * t * t * c

    def rel(m, i, o):
        b, c, t = i[0].shape
        total[0] += 2 * 2 * b * t * t * c + 2 * 2 * b * t * (2 * t - 1) * c

    hooks = []
    for mod in net.modules():
        if isinstance(mod, (nn.Conv1d, nn.Conv2d, nn.ConvTranspose1d, nn.ConvTranspose2d)):
            hooks.append(mod.register_forward_hook(conv))
        elif isinstance(mod, nn.Linear):
            hooks.append(mod.register_forward_hook(linear))
        elif isinstance(mod, nn.GRU):
            hooks.append(mod.register_forward_hook(gru))
        elif isinstance(mod, (nn.MultiheadAttention, models.SelfAttention)):
            hooks.append(mod.register_forward_hook(mha))
        elif isinstance(mod, models.RelativeAttention):
            hooks.append(mod.register_forward_hook(rel))
    net(*inputs)
    for h in hooks:
        h.remove()
    return total[0]
