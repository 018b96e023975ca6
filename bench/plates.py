#!/usr/bin/env python3
"""A plate-laid cohort for the benchmark of --batches: writes the sample
sheet of N samples (plate by plate, column-major as lab robots fill them:
A01, B01, ..., H01, A02, ...; K plates a batch) and prints the simulator's
-c list: IN samples contaminated from the next well down their column (the
one above at row H), OUT from outside the cohort, the fractions cycling
through FRACTIONS. The sources are clean and no two contaminated samples
touch. With --score, reads a sources table (and the same -c list) and
prints, per fraction, how many samples named their true source, a wrong
one, or none.

    plates.py SHEET N SEED [--plate-size 96] [--batch-plates 4] [--in 40] [--out 10]
    plates.py --score SOURCES CLIST
"""
import random
import sys

FRACTIONS = [0.02, 0.03, 0.05, 0.10, 0.20]
ROWS = 'ABCDEFGHIJKLMNOP'


def well(i, size):
    rows = 8 if size == 96 else 16
    w = i % size
    return '%s%02d' % (ROWS[w % rows], w // rows + 1)


def neighbour(i, size):
    rows = 8 if size == 96 else 16
    return i - 1 if (i % size) % rows == rows - 1 else i + 1


def make(args):
    sheet, n, seed = args[0], int(args[1]), int(args[2])
    opts = dict(zip(args[3::2], args[4::2]))
    size = int(opts.get('--plate-size', 96))
    per_batch = int(opts.get('--batch-plates', 4))
    n_in, n_out = int(opts.get('--in', 40)), int(opts.get('--out', 10))
    # The simulator's names: S and the number, at least five digits.
    name = 'S%%0%dd' % max(5, len(str(n)))
    with open(sheet, 'w') as fh:
        fh.write('sample_id\tplate\twell\tbatch\n')
        for i in range(n):
            plate = i // size
            fh.write('%s\tP%04d\t%s\tB%03d\n' % (name % (i + 1), plate + 1, well(i, size),
                                                 plate // per_batch + 1))
    rng = random.Random(seed)
    taken = set()
    items = []
    while len(items) < n_in + n_out:
        i = rng.randrange(n)
        src = neighbour(i, size)
        if {i - 1, i, i + 1, src - 1, src, src + 1} & taken:
            continue
        k = len(items)
        frac = FRACTIONS[k % len(FRACTIONS)]
        items.append('%d=%g@%d' % (i, frac, src) if k < n_in else '%d=%g' % (i, frac))
        taken |= {i, src}
    print(','.join(items))


def score(args):
    rows = {}
    with open(args[0]) as fh:
        next(fh)
        for line in fh:
            f = line.rstrip('\n').split('\t')
            rows[int(f[0][1:]) - 1] = f[2]
    counts = {}
    for item in args[1].split(','):
        idx, rest = item.split('=')
        frac, _, src = rest.partition('@')
        got = rows.get(int(idx))
        kind = 'unflagged' if got is None else 'none' if got == '.' else \
            'right' if src and int(got[1:]) - 1 == int(src) else 'wrong'
        key = (float(frac), 'in' if src else 'out')
        counts.setdefault(key, {}).setdefault(kind, 0)
        counts[key][kind] += 1
    for key in sorted(counts):
        c = counts[key]
        print('%.2f\t%s\t%s' % (key[0], key[1], '\t'.join(
            '%s=%d' % (k, c.get(k, 0)) for k in ('right', 'wrong', 'none', 'unflagged'))))


if __name__ == '__main__':
    if len(sys.argv) > 1 and sys.argv[1] == '--score':
        score(sys.argv[2:])
    else:
        make(sys.argv[1:])
