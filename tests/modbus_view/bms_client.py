"""A building management system's reads and writes, through pymodbus, an
independent Modbus client, for the tests of the controller's Modbus view.

Usage: bms_client.py PORT UNIT coils ADDRESS COUNT
       bms_client.py PORT UNIT registers ADDRESS COUNT
       bms_client.py PORT UNIT write ADDRESS VALUE

Prints the values read, one line with blanks between them, "written", or
"exception N" with the exception code the view answered.
"""
import sys

from pymodbus.client import ModbusTcpClient


def main(port, unit, what, address, number):
    client = ModbusTcpClient("127.0.0.1", port=int(port), timeout=10)
    if not client.connect():
        sys.exit("cannot connect to port " + port)
    unit, address, number = int(unit), int(address), int(number)
    if what == "coils":
        reply = client.read_coils(address, number, slave=unit)
    elif what == "registers":
        reply = client.read_holding_registers(address, number, slave=unit)
    else:
        reply = client.write_register(address, number, slave=unit)
    client.close()
    if reply.isError():
        print("exception", reply.exception_code)
    elif what == "coils":
        print(" ".join(str(int(bit)) for bit in reply.bits[:number]))
    elif what == "registers":
        print(" ".join(str(word) for word in reply.registers))
    else:
        print("written")


if __name__ == "__main__":
    main(*sys.argv[1:])
