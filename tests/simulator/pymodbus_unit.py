"""A unit served by pymodbus, an independent Modbus server, for the
controller's tests: every coil and holding register exists and is zero except
for a few known values.

Usage: pymodbus_unit.py tcp PORT | rtu DEVICE
"""
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartSerialServer, StartTcpServer
from pymodbus.transaction import ModbusRtuFramer

REGISTERS = {8005: 245, 3502: 180, 3509: 1}
COILS = {8001: 1, 8032: 1}


def block(values):
    data = [0] * 10000
    for address, value in values.items():
        data[address] = value
    return ModbusSequentialDataBlock(0, data)


def main(kind, where):
    unit = ModbusSlaveContext(co=block(COILS), hr=block(REGISTERS), zero_mode=True)
    context = ModbusServerContext(slaves=unit, single=True)
    if kind == "tcp":
        StartTcpServer(context=context, address=("127.0.0.1", int(where)))
    else:
        StartSerialServer(context=context, framer=ModbusRtuFramer, port=where,
                          baudrate=9600, bytesize=8, parity="N", stopbits=1)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
