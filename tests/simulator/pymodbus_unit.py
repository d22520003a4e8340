"""A unit served by pymodbus, an independent Modbus server, for the
controller's tests: every coil and holding register exists and is zero except
for a few known values.

Usage: pymodbus_unit.py tcp PORT | rtu DEVICE [LATE_REQUEST SECONDS]

With LATE_REQUEST, the reply to that request (counted from 1) comes SECONDS
late.
"""
import sys
import time

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartSerialServer, StartTcpServer
from pymodbus.transaction import ModbusRtuFramer

REGISTERS = {8005: 245, 3502: 180, 3509: 1}
COILS = {8001: 1, 8032: 1}


class Requests:
    """Counts the requests the blocks serve, and holds up the late one."""

    def __init__(self, late, seconds):
        self.count = 0
        self.late = late
        self.seconds = seconds

    def served(self):
        self.count += 1
        if self.count == self.late:
            time.sleep(self.seconds)


class CountedBlock(ModbusSequentialDataBlock):
    def __init__(self, values, requests):
        data = [0] * 10000
        for address, value in values.items():
            data[address] = value
        super().__init__(0, data)
        self.requests = requests

    def getValues(self, address, count=1):
        self.requests.served()
        return super().getValues(address, count)


def main(kind, where, late=0, seconds=0.0):
    requests = Requests(late, seconds)
    unit = ModbusSlaveContext(co=CountedBlock(COILS, requests), hr=CountedBlock(REGISTERS, requests),
                              zero_mode=True)
    context = ModbusServerContext(slaves=unit, single=True)
    if kind == "tcp":
        StartTcpServer(context=context, address=("127.0.0.1", int(where)))
    else:
        StartSerialServer(context=context, framer=ModbusRtuFramer, port=where,
                          baudrate=9600, bytesize=8, parity="N", stopbits=1)


if __name__ == "__main__":
    late = (int(sys.argv[3]), float(sys.argv[4])) if len(sys.argv) == 5 else (0, 0.0)
    main(sys.argv[1], sys.argv[2], *late)
