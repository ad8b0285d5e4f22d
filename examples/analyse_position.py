"""Shows what the engine can tell about a position from Python."""
import orvane_native as ov

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]


def main():
    print("orvane_native:", ov.__doc__)
    print("CUDA available:", ov.cuda_available())


if __name__ == "__main__":
    main()
