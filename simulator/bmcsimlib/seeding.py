"""The entries the simulated controller starts with or is given at once: the
demo's log, the entry shapes of real controllers (SHAPES, /_sim/shape,
--shapes) and the generated entries of a busy log (/_sim/seed, --entries).

Shapes: sel-dmtf, sel-short, sel-raw (SEL forms), registry (OpenBMC-style
event log), vendor-registry, oem-only, journal, sentinel (a far-future
time); oem-repair-iml, oem-repair-iel, oem-repair-sl (all three:
oem-repair): EntryType Oem, MessageId absent or a maker registry id,
Oem.Dravo.Class/Code numbers, .Repaired, .Updated (last occurrence), .Count,
no Resolved or Modified, one event's text varying with adapter, user and
host names; sel-event-data (log SEL) and bios-event-data (log BIOS; both:
sel-event-data-all): one maker registry MessageId for every entry
(EbrelIpmiOem.1.0.GeneralEventData), a SensorType name and the IPMI event
data as hex in Message ("0x07FFFF"); chassis-log: a log below the chassis.
"""

import copy
import datetime
import random

from .timefilter import format_time


# (severity, class, code, style, message, resolution); style tells where the
# class and code are carried: oem (Oem.Veq), sel (MessageId 0xNNAABBCC),
# registry (standard MessageId, through the collector's message map), none.
DEMO_EVENTS = [
    ('OK', 0x21, 0x0001, 'oem', 'Server power restored.', ''),
    ('OK', 0x21, 0x0002, 'oem', 'Server reset by the operating system.', ''),
    ('Warning', 0x13, 0x0120, 'oem', 'System fan 3 failure: fan speed below threshold.',
     'Check the fan for obstructions; replace fan 3 if the failure persists.'),
    ('Critical', 0x07, 0x0002, 'sel', 'Power supply 2 lost input power.',
     'Check the power cord and the power source of power supply 2.'),
    ('Warning', 0x0C, 0x0031, 'oem', 'Corrected memory error threshold exceeded (DIMM 5).',
     'Reseat DIMM 5; replace it if errors continue.'),
    ('Critical', 0x0D, 0x0010, 'oem', 'Temperature sensor 04 (CPU 1) reached the critical '
     'threshold.', 'Check the cooling and the ambient temperature.'),
    ('OK', 0x0A, 0x0005, 'sel', 'Network adapter port 1 link up.', ''),
    ('Warning', 0x0A, 0x0006, 'sel', 'Network adapter port 1 link down.',
     'Check the cable and the switch port.'),
    ('Warning', 0x70, 0x0004, 'registry', 'Drive bay 2 reports a predictive failure.',
     'Back up the data and replace the drive in bay 2.'),
    ('Critical', 0x70, 0x0001, 'registry', 'Storage controller in slot 1 reports errors.',
     'Collect the controller log and contact support.'),
    ('OK', 0x70, 0x0007, 'registry', 'Storage controller in slot 1 status is OK.', ''),
    ('OK', 0x00, 0x0000, 'none', 'Firmware update of the management controller completed.', ''),
    ('Warning', 0x00, 0x0000, 'none', 'Time synchronisation with the NTP server failed.',
     'Check the NTP server setting.'),
]


# Entry shapes of real controllers, as fixtures of our own.
SHAPES = {
    # Reference SEL: 6 hex digits after 0x (event data 1 to 3), the sensor
    # type as a schema name, threshold names in EntryCode.
    'sel-dmtf': [
        {'EntryType': 'SEL', 'MessageId': '0x590C0A',
         'SensorType': 'Temperature', 'SensorNumber': 4,
         'EntryCode': 'Upper Critical - going high', 'Severity': 'Critical',
         'Created': '2026-11-30T10:15:02.851+00:00',
         'Message': 'Temperature sensor 4 crossed its upper critical threshold.'},
        {'EntryType': 'SEL', 'MessageId': '0x01FFFF',
         'SensorType': 'Fan', 'SensorNumber': 7, 'EntryCode': 'Assert', 'Severity': 'Warning',
         'Created': '2026-11-30T10:16:00.001-05:00', 'Message': 'Fan 7 transition to degraded.'},
        {'EntryType': 'SEL', 'MessageId': '0x00FFFF',
         'SensorType': 'Power Supply / Converter', 'SensorNumber': 9, 'EntryCode': 'Deassert',
         'Severity': 'OK', 'Created': '2026-11-30T10:17:00Z',
         'Message': 'Power supply 2 presence deasserted.'},
    ],
    # 8 hex digits without 0x, no sensor type.
    'sel-short': [
        {'EntryType': 'SEL', 'MessageId': '7e012790',
         'SensorType': None, 'SensorNumber': 26, 'EntryCode': 'Assert', 'GeneratorId': '0x00b1',
         'Severity': 'Warning', 'Created': '2026-11-29T08:00:00-06:00',
         'Message': 'The chassis is open while the power is on.'},
    ],
    # 6 hex digits with the raw IPMI bytes below Oem.
    'sel-raw': [
        {'EntryType': 'SEL', 'MessageId': '0xA401FF',
         'OemSensorType': 'System NIC', 'SensorNumber': 255, 'Severity': 'Warning',
         'Oem': {'Acme': {'RawEventData': {'EventDirAndType': '0x6F', 'SensorType': '0xD0'}}},
         'Created': '2026-11-28T01:02:03+08:00', 'Message': '[LAN-0006] NIC 1 link is down.'},
    ],
    # Registry MessageIds of an OpenBMC-style event log.
    'registry': [
        {'EntryType': 'Event',
         'MessageId': 'OpenBMC.0.4.SensorThresholdWarningLowGoingLow',
         'MessageArgs': ['Fan_3', '980', '1000'], 'Severity': 'Warning', 'Resolved': False,
         'Resolution': 'Check the fan.', 'Created': '2026-11-27T05:06:07.182574+00:00',
         'Message': 'Fan_3 reading of 980 is lower than the lower warning threshold of 1000.'},
        {'EntryType': 'Event',
         'MessageId': 'ResourceEvent.1.0.ResourceErrorsDetected', 'Severity': 'Critical',
         'Resolved': True, 'Created': '2026-11-27T06:00:00+00:00',
         'Modified': '2026-11-27T07:00:00+00:00',
         'Message': 'The resource DIMM 5 has detected errors of type uncorrectable.'},
    ],
    # Vendor registries, the version in the middle.
    'vendor-registry': [
        {'EntryType': 'Oem', 'MessageId': 'CTL.2.7.LOG007',
         'Oem': {'Acme': {'Category': 'Audit'}}, 'Severity': 'OK',
         'Created': '2026-11-26T09:00:00-05:00', 'Message': 'The session for root is logged off.'},
        {'EntryType': 'Oem',
         'MessageId': 'Event.1.0.HostFwPwdRemoved', 'Oem': {'Acme': {'Category': 'Account'}},
         'Severity': 'Warning', 'Created': '2026-11-26T09:30:00Z',
         'Message': 'The host firmware password was removed.'},
    ],
    # No MessageId: a maker's event ID, no Severity, sometimes no Created.
    'oem-only': [
        {'EntryType': 'Oem', 'Severity': None,
         'Oem': {'Acme': {'CommonEventID': 'FQXSFPU4061I', 'EventID': '0x0000000000000000'}},
         'Created': '2026-11-25T00:00:00+00:00', 'Message': 'System boot completed.'},
        {'EntryType': 'Oem', 'Severity': 'OK', 'Created': None,
         'Oem': {'Acme': {'CommonEventID': 'FQXSPSE4001I', 'EventID': '0x0000000000000000'}},
         'Message': 'Remote login succeeded for user admin.'},
    ],
    # Journal: long hex Ids with a suffix, no identifier of the event.
    'journal': [
        {'Id': '1fd8a5c7e0a34b2b9bd0e1a8a6f3c4d2_1607523125',
         'EntryType': 'Oem', 'OemRecordFormat': 'BMC Journal Entry', 'Severity': 'OK',
         'Created': '2026-11-24T12:00:00+00:00', 'Message': 'Started Session 17 of user root.'},
    ],
    # A far-future sentinel instead of a time.
    'sentinel': [
        {'EntryType': 'Oem', 'MessageId': 'Base.1.8.GeneralError',
         'Severity': 'Critical', 'Created': '9999-12-31T23:59:59+00:00',
         'Message': 'A general error has occurred.'},
    ],
    # Maker logs without Resolved or Modified: Oem.Dravo carries the event's
    # Class and Code, the repair flag, the last occurrence and the count.
    # One event's text names different adapters, users and hosts.
    'oem-repair-iml': [
        {'Log': 'IML', 'EntryType': 'Oem', 'OemRecordFormat': 'Dravo-IML',
         'Severity': 'Critical', 'Created': '2026-11-20T03:10:00Z',
         'Message': 'Network Adapter Link Down (Slot 2, Port 1, NIC-A)',
         'Oem': {'Dravo': {'@odata.type': '#DravoLogEntry.v2_3_0.DravoLogEntry',
                           'Class': 17, 'Code': 10, 'Repaired': True,
                           'Updated': '2026-11-20T05:42:11Z', 'Count': 2}}},
        {'Log': 'IML', 'EntryType': 'Oem', 'OemRecordFormat': 'Dravo-IML',
         'Severity': 'Critical', 'Created': '2026-11-21T08:00:00Z',
         'Message': 'Network Adapter Link Down (Slot 4, Port 2, FlexLOM-B)',
         'Oem': {'Dravo': {'@odata.type': '#DravoLogEntry.v2_3_0.DravoLogEntry',
                           'Class': 17, 'Code': 10, 'Repaired': False,
                           'Updated': '2026-11-21T08:00:00Z', 'Count': 1}}},
        {'Log': 'IML', 'EntryType': 'Oem', 'OemRecordFormat': 'Dravo-IML',
         'MessageId': 'DravoEvents.1.4.FanFailure', 'Severity': 'Warning',
         'Created': '2026-11-22T10:00:00.000+01:00', 'Message': 'System Fan Failure (Fan 3)',
         'Oem': {'Dravo': {'Class': 19, 'Code': 288, 'Repaired': False,
                           'Updated': '2026-11-23T11:30:00.000+01:00', 'Count': 4}}},
        {'Log': 'IML', 'EntryType': 'Oem', 'OemRecordFormat': 'Dravo-IML',
         'Severity': 'OK', 'Created': '2026-11-24T00:00:00Z',
         'Message': 'Maintenance note: IML cleared through the controller',
         'Oem': {'Dravo': {'Class': 33, 'Code': 1, 'Repaired': False,
                           'Updated': '2026-11-24T00:00:00Z', 'Count': 1}}},
    ],
    'oem-repair-iel': [
        {'Log': 'IEL', 'EntryType': 'Oem', 'Severity': 'Warning',
         'Created': '2026-11-18T07:00:00Z',
         'Message': 'Login failure from host 10.0.4.17 for user operator.',
         'Oem': {'Dravo': {'Class': 35, 'Code': 4, 'Repaired': False,
                           'Updated': '2026-11-30T21:14:09Z', 'Count': 17}}},
        {'Log': 'IEL', 'EntryType': 'Oem', 'Severity': 'Warning',
         'Created': '2026-11-19T07:00:00Z',
         'Message': 'Login failure from host mgmt-ws3.example.net for user admin.',
         'Oem': {'Dravo': {'Class': 35, 'Code': 4, 'Repaired': False,
                           'Updated': '2026-11-19T07:05:00Z', 'Count': 3}}},
        {'Log': 'IEL', 'EntryType': 'Oem', 'MessageId': 'DravoController.2.1.ClockSet',
         'Severity': 'OK', 'Created': '2026-11-18T00:00:00Z',
         'Message': 'Controller time synchronised with ntp1.example.net.',
         'Oem': {'Dravo': {'Class': 32, 'Code': 21, 'Repaired': False,
                           'Updated': '2026-12-01T00:00:00Z', 'Count': 142}}},
    ],
    'oem-repair-sl': [
        {'Log': 'SL', 'EntryType': 'Oem', 'Severity': 'Warning',
         'Created': '2026-11-25T12:00:00Z',
         'Message': 'Security override switch setting is On.',
         'Oem': {'Dravo': {'Class': 34, 'Code': 7, 'Repaired': False,
                           'Updated': '2026-11-25T12:00:00Z', 'Count': 1}}},
        {'Log': 'SL', 'EntryType': 'Oem', 'Severity': 'Critical',
         'Created': '2026-11-26T12:00:00Z',
         'Message': 'Account svc-backup locked after repeated login failures.',
         'Oem': {'Dravo': {'Class': 34, 'Code': 12, 'Repaired': True,
                           'Updated': '2026-11-26T12:30:00Z', 'Count': 1}}},
    ],
    # One registry MessageId for every entry: only the sensor type name and
    # the IPMI event data, hex in Message, tell the events apart.
    'sel-event-data': [
        {'Log': 'SEL', 'EntryType': 'SEL', 'MessageId': 'EbrelIpmiOem.1.0.GeneralEventData',
         'SensorType': 'Processor', 'SensorNumber': 9, 'EntryCode': 'Assert',
         'Severity': 'Critical', 'Created': '2026-11-15T04:00:00+00:00', 'Message': '0x07FFFF'},
        {'Log': 'SEL', 'EntryType': 'SEL', 'MessageId': 'EbrelIpmiOem.1.0.GeneralEventData',
         'SensorType': 'Processor', 'SensorNumber': 9, 'Severity': 'Warning',
         'Created': '2026-11-15T04:01:00+00:00', 'Message': '0x0500FF'},
        {'Log': 'SEL', 'EntryType': 'SEL', 'MessageId': 'EbrelIpmiOem.1.0.GeneralEventData',
         'SensorType': 'PowerUnit', 'SensorNumber': 2, 'Severity': 'Critical',
         'Created': '2026-11-15T04:02:00+00:00', 'Message': '0x0500FF'},
        {'Log': 'SEL', 'EntryType': 'SEL', 'MessageId': 'EbrelIpmiOem.1.0.GeneralEventData',
         'SensorType': 'Version Change', 'SensorNumber': 40, 'Severity': 'OK',
         'Created': '2026-11-15T04:03:00+00:00', 'Message': '0x07FFFF'},
        {'Log': 'SEL', 'EntryType': 'SEL', 'MessageId': 'EbrelIpmiOem.1.0.GeneralEventData',
         'SensorType': 'System Event', 'SensorNumber': 131, 'Severity': 'OK',
         'Created': '2026-11-15T04:04:00+00:00', 'Message': '0x01FFFF'},
    ],
    'bios-event-data': [
        {'Log': 'BIOS', 'EntryType': 'SEL', 'MessageId': 'EbrelIpmiOem.1.0.GeneralEventData',
         'SensorType': 'System Firmware Progress', 'Severity': 'OK',
         'Created': '2026-11-15T03:59:00+00:00', 'Message': '0x0200FF'},
        {'Log': 'BIOS', 'EntryType': 'SEL', 'MessageId': 'EbrelIpmiOem.1.0.GeneralEventData',
         'SensorType': 'Memory', 'SensorNumber': 1, 'Severity': 'Warning',
         'Created': '2026-11-15T03:59:30+00:00', 'Message': '0x00FF05'},
    ],
    # A log that exists only below the chassis.
    'chassis-log': [
        {'Log': 'Log1@Chassis', 'EntryType': 'Event',
         'MessageId': 'ResourceEvent.1.0.ResourceStatusChangedWarning',
         'MessageArgs': ['PSU 1', 'Warning'], 'Severity': 'Warning',
         'Created': '2026-11-27T01:00:00Z',
         'Message': 'The status of resource PSU 1 has changed to Warning.'},
    ],
}
# Shapes made of other shapes.
SHAPES['oem-repair'] = SHAPES['oem-repair-iml'] + SHAPES['oem-repair-iel'] + \
    SHAPES['oem-repair-sl']
SHAPES['sel-event-data-all'] = SHAPES['sel-event-data'] + SHAPES['bios-event-data']


def shape_entries(name):
    if name not in SHAPES:
        raise ValueError('unknown shape %s; known: %s' % (name, ', '.join(sorted(SHAPES))))
    return copy.deepcopy(SHAPES[name])


def demo_entries(clock):
    """About three dozen entries over the last 30 days, fixed by a seed."""
    rng = random.Random(20261216)
    now = clock.now()
    entries = []
    moment = now - datetime.timedelta(days=30)
    for index in range(36):
        moment += datetime.timedelta(minutes=rng.randint(300, 1900))
        if moment >= now:
            break
        severity, event_class, code, style, message, resolution = \
            DEMO_EVENTS[rng.randrange(len(DEMO_EVENTS))]
        entry = {'Created': format_time(moment, clock.offset), 'Severity': severity,
                 'Message': message}
        if resolution:
            entry['Resolution'] = resolution
        if style == 'oem':
            entry['Oem'] = {'Veq': {'Class': event_class, 'Code': code}}
            entry['MessageId'] = 'Veq.2.1.Event%02X%04X' % (event_class, code)
        elif style == 'sel':
            entry['MessageId'] = '0x%02X%04X%02X' % (event_class | 0x80, code, index & 0xFF)
            entry['EntryType'] = 'SEL'
        elif style == 'registry':
            entry['MessageId'] = {
                0x0001: 'ResourceEvent.1.0.ResourceErrorsDetected',
                0x0004: 'ResourceEvent.1.0.ResourceWarningThresholdExceeded',
                0x0007: 'ResourceEvent.1.0.ResourceStatusChangedOK'}[code]
        if severity != 'OK' and rng.random() < 0.3:
            entry['Resolved'] = True
            entry['Modified'] = format_time(moment + datetime.timedelta(hours=2), clock.offset)
        entries.append(entry)
    return entries


# Generated entries (/_sim/seed, --entries): what a busy log holds.
SENSORS = ['Temperature', 'Fan', 'Voltage', 'Power Supply / Converter', 'Memory', 'Processor']
REGISTRY_IDS = ['OpenBMC.0.4.SensorThresholdWarningLowGoingLow',
                'ResourceEvent.1.0.ResourceErrorsDetected', 'Base.1.8.GeneralError']
# (class, code, severity, text) of maker D's generated entries.
MAKER_D_EVENTS = [
    (17, 10, 'Critical', 'Network Adapter Link Down (Slot %d, Port 1)'),
    (19, 288, 'Warning', 'System Fan Failure (Fan %d)'),
    (33, 1, 'OK', 'Server power restored (event %d).'),
    (35, 4, 'Warning', 'Login failure from host 10.0.4.%d for user operator.'),
    (32, 21, 'OK', 'Controller time synchronised (source %d).'),
    (12, 49, 'Warning', 'Corrected memory error threshold exceeded (DIMM %d).'),
]


def generated_entry(number, maker, created, clock):
    severity = ('OK', 'Warning', 'Critical')[number % 3]
    if maker == 'D':
        event_class, code, severity, text = MAKER_D_EVENTS[number % len(MAKER_D_EVENTS)]
        count = 1 + number % 4
        return {'Id': str(number), 'EntryType': 'Oem', 'OemRecordFormat': 'Dravo-IML',
                'Severity': severity, 'Created': clock.text(created),
                'Message': text % (number % 8 + 1),
                'Oem': {'Dravo': {
                    '@odata.type': '#DravoLogEntry.v2_3_0.DravoLogEntry',
                    'Class': event_class, 'Code': code, 'Repaired': number % 5 == 0,
                    'Updated': clock.text(created + datetime.timedelta(seconds=10 * (count - 1))),
                    'Count': count}}}
    entry = {'Id': str(number), 'Created': clock.text(created), 'Severity': severity,
             'Message': 'Generated entry %d: sensor reading crossed a threshold.' % number}
    if number % 3 == 0:
        entry.update(EntryType='SEL', MessageId='0x%06X' % (0x590000 + number % 0xFFFF),
                     SensorType=SENSORS[number % len(SENSORS)], SensorNumber=number % 200,
                     EntryCode='Assert')
    elif number % 3 == 1:
        entry.update(EntryType='Event', MessageId=REGISTRY_IDS[number % len(REGISTRY_IDS)],
                     MessageArgs=['Sensor %d' % number], Resolved=number % 7 == 0)
    else:
        entry.update(EntryType='Oem', Oem={'Veq': {'Class': 19, 'Code': 288}})
    return entry

