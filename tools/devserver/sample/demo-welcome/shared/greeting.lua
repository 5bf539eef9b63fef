-- demo-welcome: text shared by the client and the server side of the demo resource.
DemoGreeting = {
    title = "Vek:MP demo server",
    body = "Welcome to the demo",
}
