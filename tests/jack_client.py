"""A JACK client through PipeWire's JACK library (run it under pw-jack):
`record` takes the test source's capture port, `play` feeds the test sink.
Runs until killed."""

import sys
import time

import jack

client = jack.Client("census-" + sys.argv[1])
if sys.argv[1] == "record":
    port = client.inports.register("in_1")
    client.activate()
    client.connect("Test source:capture_FL", port)
else:
    port = client.outports.register("out_1")
    client.activate()
    client.connect(port, "Test sink:playback_FL")
while True:
    time.sleep(60)
