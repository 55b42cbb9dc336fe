import KestrineCore as K


def test_process_wide_chip_is_12_by_6():
    chip = K.Kestrine.get_chip()
    assert (chip.H, chip.W, len(chip.qubits)) == (12, 6, 72)
