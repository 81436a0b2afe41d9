#!/usr/bin/python3
"""Runs Debian's Orca with its speech written to a file instead of a synthesizer.

    orca_speech.py PREFS-DIR SPEECH-LOG DEBUG-LOG

Orca takes its speech server from a factory module named in its settings; this file is that
module too ("borv_speech_log"), so Orca speaks through it exactly what it would hand
speech-dispatcher, and nothing starts a speech daemon. Each utterance is one line of
SPEECH-LOG: "speak <text>", "char <character>" or "key <key name>". Orca's own debug log at
its information level (what it spoke and why) goes to DEBUG-LOG.

Unlike /usr/bin/orca, this neither renames the process to "orca" nor refuses to start while
another Orca of the same user runs: that check counts every Orca on the machine, not this
session's, and parallel tests each run their own on a bus of their own.
"""
import os
import sys

from orca import debug, settings, speechserver

_log = None


def _say(kind, text):
    _log.write(f"{kind} {text}\n")
    _log.flush()


class SpeechServer(speechserver.SpeechServer):
    _server = None

    @staticmethod
    def getFactoryName():
        return "speech log"

    @staticmethod
    def getSpeechServers():
        return [SpeechServer.getSpeechServer()]

    @staticmethod
    def getSpeechServer(info=None):
        if SpeechServer._server is None:
            SpeechServer._server = SpeechServer()
        return SpeechServer._server

    @staticmethod
    def shutdownActiveServers():
        pass

    def getInfo(self):
        return ["speech log", "log"]

    def getVoiceFamilies(self):
        return []

    def speak(self, text=None, acss=None, interrupt=True):
        if text:
            _say("speak", text)

    def speakCharacter(self, character, acss=None):
        _say("char", character)

    def speakKeyEvent(self, event, acss=None):
        _say("key", event.getKeyName())

    def sayAll(self, utteranceIterator, progressCallback):
        for context, _ in utteranceIterator:
            _say("speak", context.utterance)


def main():
    global _log
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    prefs, speech_log, debug_log = sys.argv[1:]
    _log = open(speech_log, "a", encoding="utf-8")
    sys.modules["borv_speech_log"] = sys.modules[__name__]

    debug.debugLevel = debug.LEVEL_INFO
    debug.debugFile = open(debug_log, "w", encoding="utf-8")

    from orca import orca
    manager = orca.getSettingsManager()
    os.makedirs(prefs, exist_ok=True)
    # As a user who turned mouse review on; braille off, since no display is attached.
    manager.activate(prefs, {
        "speechServerFactory": "borv_speech_log",
        "enableSpeech": True,
        "enableBraille": False,
        "enableMouseReview": True,
    })
    if settings.speechServerFactory != "borv_speech_log":
        sys.exit("orca_speech.py: Orca did not take the speech log as its speech server")
    return orca.main()


if __name__ == "__main__":
    sys.exit(main())
