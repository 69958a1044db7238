import QtQuick
import Velmora

// The last minute of the stream, a point a second: pictures a second as the main line, coloured by how each
// second went (amber: a picture dropped or one slower than a frame time; red: a tenth dropped or slower than
// two), host latency and bit rate as thin lines behind it, each on its own scale.
Item {
    id: graph
    // DisplayStatus.streamHistory: [{fps, latencyMs, megabits, health}], oldest first.
    property var samples: []
    // How the newest second went: "good", "strained", "failing"; empty without samples.
    readonly property string health: samples.length > 0 ? samples[samples.length - 1].health : ""
    readonly property int span: 60 // seconds shown

    implicitHeight: canvas.height + 4 + legend.implicitHeight

    function healthColor(health) {
        return health === "failing" ? Theme.red : health === "strained" ? Theme.orange : Theme.green
    }

    Canvas {
        id: canvas
        objectName: "streamGraphCanvas"
        anchors.left: parent.left
        anchors.right: parent.right
        height: 48
        onSamplesChanged: requestPaint()
        property var samples: graph.samples
        onWidthChanged: requestPaint()

        function xAt(i, count) {
            // The newest sample sits at the right edge; a second is a fixed step.
            return width - 1 - (count - 1 - i) * (width - 2) / (graph.span - 1)
        }
        function yAt(value, top) {
            return height - 1 - Math.min(1, value / top) * (height - 2)
        }
        function line(ctx, values, top, color, lineWidth) {
            ctx.beginPath()
            ctx.strokeStyle = color
            ctx.lineWidth = lineWidth
            for (let i = 0; i < values.length; ++i) {
                const x = xAt(i, values.length), y = yAt(values[i], top)
                if (i === 0) ctx.moveTo(x, y)
                else ctx.lineTo(x, y)
            }
            ctx.stroke()
        }

        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const s = samples
            if (s.length === 0) return
            const latency = s.map(x => x.latencyMs)
            const megabits = s.map(x => x.megabits)
            line(ctx, latency, Math.max(34, ...latency), Theme.withOpacity(Theme.gray, 0.8), 1)
            line(ctx, megabits, Math.max(1, ...megabits) * 1.1, Theme.withOpacity(Theme.blue, 0.7), 1)
            // Frames a second, stretch by stretch in the colour of the second it ends in.
            ctx.lineWidth = 2
            for (let i = 1; i < s.length; ++i) {
                ctx.beginPath()
                ctx.strokeStyle = graph.healthColor(s[i].health)
                ctx.moveTo(xAt(i - 1, s.length), yAt(s[i - 1].fps, 60))
                ctx.lineTo(xAt(i, s.length), yAt(s[i].fps, 60))
                ctx.stroke()
            }
            if (s.length === 1) {
                ctx.fillStyle = graph.healthColor(s[0].health)
                ctx.fillRect(xAt(0, 1) - 1, yAt(s[0].fps, 60) - 1, 2, 2)
            }
        }
    }

    Row {
        id: legend
        anchors.top: canvas.bottom
        anchors.topMargin: 4
        spacing: 12
        Text {
            text: "\u2014 fps"
            font.pixelSize: Theme.caption
            color: graph.healthColor(graph.health)
        }
        Text {
            text: "\u2014 latency"
            font.pixelSize: Theme.caption
            color: Theme.gray
        }
        Text {
            text: "\u2014 bit rate"
            font.pixelSize: Theme.caption
            color: Theme.blue
        }
        Text {
            text: "last 60 s"
            font.pixelSize: Theme.caption
            color: Theme.secondaryText
        }
    }
}
