#!/usr/bin/env python3
"""Writes formulas.tsv, the benchmark's fixed corpus: formulas drawn from the formula
language, by shape, each written for Quorvel and for muParser (fully parenthesised, with
radians and muParser's names), with a seed so that the file is the same on every run.

    bench/corpus/generate.py > bench/corpus/formulas.tsv

Formulas whose value is not finite, or that divide by zero or leave a function's domain for
the variables' values below, are drawn again: the corpus compares speed, and both libraries
agree on every formula in it to 1e-9."""
import math
import random

VARIABLES = {"a": 1.25, "b": 1.75, "c": 2.25, "d": 2.75, "e": 3.25, "x": 3.75, "y": 4.25,
             "z": 4.75, "w": 5.25}
NAMES = sorted(VARIABLES)


class Bad(Exception):
    pass


# A node: ("num", v) | ("var", name) | (op, left, right) | ("fn", name, arg) | ("neg", arg)
def value(n):
    kind = n[0]
    if kind == "num":
        return n[1]
    if kind == "var":
        return VARIABLES[n[1]]
    if kind == "neg":
        return -value(n[1])
    if kind == "fn":
        x = value(n[2])
        f = n[1]
        if f == "sqrt":
            if x < 0:
                raise Bad()
            return math.sqrt(x)
        if f == "log":
            if x <= 0:
                raise Bad()
            return math.log(x)
        if f == "exp":
            if x > 700:
                raise Bad()
            return math.exp(x)
        if f == "fabs":
            return abs(x)
        if f == "sin":
            return math.sin(x * math.pi / 180)
        if f == "cos":
            return math.cos(x * math.pi / 180)
        raise AssertionError(f)
    l, r = value(n[1]), value(n[2])
    if kind == "+":
        return l + r
    if kind == "-":
        return l - r
    if kind == "*":
        return l * r
    if kind == "/":
        if abs(r) < 1e-9:
            raise Bad()
        return l / r
    if kind == "^":
        if l <= 0 or abs(r) > 64:
            raise Bad()
        return l ** r
    if kind == "<":
        return 1.0 if l < r else 0.0
    if kind == ">":
        return 1.0 if l > r else 0.0
    raise AssertionError(kind)


PRECEDENCE = {"+": 1, "-": 1, "*": 2, "/": 2, "^": 3, "<": 4, ">": 4}


def quorvel(n, parens=False):
    """The formula in Quorvel's grammar: + - below * / below ^ below < >, all left to right;
    a leading minus negates the whole sum after it, so it is always parenthesised."""
    kind = n[0]
    if kind in ("num", "var"):
        return leaf(n)
    if kind == "neg":
        return "(-" + quorvel(n[1], True) + ")"
    if kind == "fn":
        return n[1] + "(" + quorvel(n[2]) + ")"
    p = PRECEDENCE[kind]
    left = quorvel(n[1], parens)
    right = quorvel(n[2], parens)
    if n[1][0] in PRECEDENCE and PRECEDENCE[n[1][0]] < p:
        left = "(" + left + ")"
    if n[2][0] in PRECEDENCE and PRECEDENCE[n[2][0]] <= p:
        right = "(" + right + ")"
    text = left + kind + right
    return "(" + text + ")" if parens else text


def muparser(n):
    kind = n[0]
    if kind in ("num", "var"):
        return leaf(n)
    if kind == "neg":
        return "(-" + muparser(n[1]) + ")"
    if kind == "fn":
        name = {"log": "ln", "fabs": "abs"}.get(n[1], n[1])
        arg = muparser(n[2])
        if n[1] in ("sin", "cos"):
            arg = "(" + arg + ")*_pi/180"
        return name + "(" + arg + ")"
    return "(" + muparser(n[1]) + kind + muparser(n[2]) + ")"


def leaf(n):
    """A number or a variable, written alike for both libraries."""
    return number(n[1]) if n[0] == "num" else n[1]


def number(v):
    text = repr(float(v))
    return text[:-2] if text.endswith(".0") else text


def const(rng):
    return ("num", rng.choice([1, 2, 3, 0.5, 1.1, 2.2, 3.3, 4.4, 5.5, 5.123, 10, 0.25,
                               round(rng.uniform(0.1, 9.9), 3)]))


def var(rng):
    return ("var", rng.choice(NAMES))


def operand(rng):
    return var(rng) if rng.random() < 0.6 else const(rng)


def chain(rng, ops, n, make=operand):
    tree = make(rng)
    for _ in range(n - 1):
        tree = (rng.choice(ops), tree, make(rng))
    return tree


def divisions(rng):
    # x-y/z/w, a/b/c, 2.2*y/4.4-5.5 and longer chains of / among the other operators.
    n = rng.randint(3, 9)
    tree = operand(rng)
    for _ in range(n - 1):
        op = rng.choice("////*-+")
        right = operand(rng)
        if op == "/" and rng.random() < 0.4:
            right = ("/", operand(rng), operand(rng))
        tree = (op, tree, right) if rng.random() < 0.7 else (op, right, tree)
    return tree


def powers(rng):
    # a^2, a^2^3, 1.1*a^2 + 2.2*b^3, 2.2*a^1+1.1
    def term():
        base = var(rng)
        t = ("^", base, ("num", rng.randint(1, 4)))
        if rng.random() < 0.2:
            t = ("^", t, ("num", rng.randint(2, 3)))
        if rng.random() < 0.7:
            t = ("*", const(rng), t)
        return t

    tree = term()
    for _ in range(rng.randint(0, 4)):
        tree = (rng.choice("+-"), tree, term() if rng.random() < 0.8 else const(rng))
    return tree


def nested(rng, depth):
    if depth == 0 or rng.random() < 0.15:
        return operand(rng)
    return (rng.choice("+-*/"), nested(rng, depth - 1), nested(rng, depth - 1))


def parenthesised(rng):
    # ((x-((5.123/z)/w))/(x*(5.123+(z*w)))) and deeper.
    return nested(rng, rng.randint(3, 6))


def linear_sums(rng):
    # ((a-1.1)/1.1)+((a-2.2)/2.2)+...
    v = var(rng)
    tree = None
    for i in range(rng.randint(2, 40)):
        c = ("num", round(1.1 * (i + 1), 4))
        term = ("/", ("-", v if rng.random() < 0.8 else var(rng), c), c)
        if rng.random() < 0.3:
            term = ("*", const(rng), (rng.choice("+-"), var(rng), const(rng)))
        tree = term if tree is None else ("+", tree, term)
    return tree


def positive(rng, n):
    return chain(rng, "+*", n, lambda r: var(r) if r.random() < 0.7 else ("num", r.choice([1, 2, 0.5, 3.3])))


def functions(rng):
    f = rng.choice(["sqrt", "exp", "log", "fabs", "sin", "cos"])
    arg = positive(rng, rng.randint(1, 4))
    if f == "exp":
        arg = ("/", arg, ("num", 100))
    tree = ("fn", f, arg)
    for _ in range(rng.randint(0, 2)):
        tree = (rng.choice("+-*"), tree, rng.choice([operand(rng), ("fn", rng.choice(["sqrt", "log"]), positive(rng, 2))]))
    return tree


def comparisons(rng):
    return (rng.choice("<>"), chain(rng, "+-*", rng.randint(1, 3)), chain(rng, "+-*", rng.randint(1, 3)))


def mixed(rng):
    return nested(rng, rng.randint(2, 5)) if rng.random() < 0.5 else chain(rng, "+-*/^", rng.randint(2, 8))


def short(rng):
    # Same-size variants of the shortest formulas: x*2-0.5, (x+1)*2, x*2+y, 2*x+1-y.
    a, b = var(rng), var(rng)
    c1, c2 = const(rng), const(rng)
    return rng.choice([
        ("-", ("*", a, c1), c2), ("*", ("+", a, c1), c2), ("+", ("*", a, c1), b),
        ("-", ("+", ("*", c1, a), c2), b), ("+", ("/", a, c1), c2), ("+", a, b),
        ("*", a, b), ("-", c1, a), ("/", c1, a), ("+", ("*", a, b), c1),
    ])


SHAPES = [("divisions", divisions, 900), ("powers", powers, 800),
          ("parenthesised", parenthesised, 800), ("linear_sums", linear_sums, 500),
          ("functions", functions, 700), ("comparisons", comparisons, 300),
          ("mixed", mixed, 700), ("short", short, 600)]

# The bench's own formulas and the variants the issue names, in both notations.
FIXED = [
    ("F1", "sin(30)+x*2", "sin(30*_pi/180)+x*2"),
    ("F2", "(a+b)*(c-d)/(e+1)", "(a+b)*(c-d)/(e+1)"),
    ("F3", "sqrt(x^2+y^2)", "sqrt(x^2+y^2)"),
    ("F4", "x*x*x+2*x*x-3*x+1", "x*x*x+2*x*x-3*x+1"),
    ("F5", "a+b*c-d/e+a*b-c*d+e/a+b*c", "a+b*c-d/e+a*b-c*d+e/a+b*c"),
    ("F7", "exp(-x)*cos(y)+log(1+a^2)", "exp(-x)*cos(y*_pi/180)+ln(1+a^2)"),
    ("short", "x*2-0.5", "x*2-0.5"), ("short", "(x+1)*2", "(x+1)*2"),
    ("short", "x*2+y", "x*2+y"), ("short", "2*x+1-y", "2*x+1-y"),
    ("short", "x/2+0.5", "x/2+0.5"), ("short", "x+y", "x+y"),
    ("divisions", "x-y/z/w", "x-y/z/w"), ("divisions", "a/b/c", "a/b/c"),
    ("divisions", "2.2*y/4.4-5.5", "2.2*y/4.4-5.5"),
    ("powers", "a^2", "a^2"), ("powers", "a^2^3", "(a^2)^3"),
    ("powers", "1.1*a^2 + 2.2*b^3", "1.1*a^2 + 2.2*b^3"), ("powers", "2.2*a^1+1.1", "2.2*a^1+1.1"),
    ("parenthesised", "((x-((5.123/z)/w))/(x*(5.123+(z*w))))", "((x-((5.123/z)/w))/(x*(5.123+(z*w))))"),
]


def f6():
    terms = []
    for i in range(1000):
        terms.append("abcde"[(i // 2) % 5] if i % 2 == 0 else str(i % 7 + 1))
    return "+".join(terms)


def main():
    rng = random.Random(20261224)
    print("shape\tquorvel\tmuparser")
    for shape, q, m in FIXED:
        print(f"{shape}\t{q}\t{m}")
    print(f"F6\t{f6()}\t{f6()}")
    seen = set(q for _, q, _ in FIXED)
    for shape, make, count in SHAPES:
        made = 0
        while made < count:
            tree = make(rng)
            try:
                v = value(tree)
            except (Bad, OverflowError, ZeroDivisionError):
                continue
            if not math.isfinite(v) or abs(v) > 1e12:
                continue
            q = quorvel(tree, shape == "parenthesised")
            if q in seen:
                continue
            seen.add(q)
            print(f"{shape}\t{q}\t{muparser(tree)}")
            made += 1


if __name__ == "__main__":
    main()
