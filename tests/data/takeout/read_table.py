# Reads an exported CSV table the way a user's program would, with Python's csv module (and with
# pandas where it is installed), and prints what the test compares:
#   header <column>,<column>,...
#   rows <count>
#   row <index> <value> <value> ...     for every index named on the command line
#   pandas <rows> <columns> | pandas absent
# A row whose width differs from the header's, or a cell that is not a number, ends the script
# with status 1.
import csv
import sys


def main():
    path = sys.argv[1]
    wanted = [int(i) for i in sys.argv[2:]]
    with open(path, newline="") as table:
        reader = csv.reader(table)
        header = next(reader)
        rows = []
        for cells in reader:
            if len(cells) != len(header):
                print("width", len(cells), "on line", reader.line_num)
                return 1
            rows.append([float(cell) for cell in cells])
    print("header", ",".join(header))
    print("rows", len(rows))
    for i in wanted:
        print("row", i, " ".join(repr(v) for v in rows[i]))
    try:
        import pandas
    except ImportError:
        print("pandas absent")
        return 0
    frame = pandas.read_csv(path)
    if list(frame.columns) != header or frame.shape[0] != len(rows):
        print("pandas disagrees", frame.shape)
        return 1
    print("pandas", frame.shape[0], frame.shape[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
