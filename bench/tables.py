"""The benchmarks' one way of printing a table: a title, then right-aligned
columns as wide as their widest cell."""


def table(title, header, rows):
    if title:
        print(f"\n{title}")
    widths = [max(len(str(x)) for x in column) for column in zip(header, *rows)]
    line = "  ".join(f"{h:>{w}}" for h, w in zip(header, widths))
    print(line)
    print("-" * len(line))
    for row in rows:
        print("  ".join(f"{x:>{w}}" for x, w in zip(row, widths)))
