"""The checked-in list of every kernel the suite launches (launch names as the CPU device counts
them): the race table and the stream table must each launch all of them."""
import pathlib

KERNEL_LIST = pathlib.Path(__file__).parents[1] / "common" / "kernels.txt"


def listed_kernels():
    if not KERNEL_LIST.exists():
        return set()
    return {line.strip() for line in KERNEL_LIST.read_text().splitlines() if line.strip()}
